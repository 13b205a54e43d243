// windows/winapi_registry.cpp: the registry as an in-process tree (see winapi_registry.h).
// One mutex guards the tree and the handle table; no call blocks while holding it except
// for the file reads and writes of RegSaveKeyW and RegLoadKeyW.

#include "winapi_registry.h"

#include "internal/alloc_guard.h"
#include "internal/unicode_ctype.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kv::win {
namespace {

using Text = std::u16string;

struct Value {
    Text name;
    DWORD type;
    std::vector<uint8_t> data;
};

// Windows keeps a key at most this many levels below its root, so no walk of the tree
// goes deeper than that; every walk is a loop all the same, so that no depth of a tree can
// exhaust the native stack.
constexpr int kMaxDepth = 512;

struct Node {
    Text name;
    std::map<Text, std::shared_ptr<Node>> children;  // by folded name
    std::vector<Value> values;
    int64_t lastWrite = 0;
    int depth = 0;                                   // levels below the predefined root
    bool deleted = false;

    Node() = default;
    Node(const Node &) = delete;
    Node &operator=(const Node &) = delete;
    // Frees the subtree level by level: a chain of owners released one inside the other
    // would recurse once per level. The list of pending keys is as long as the tree is wide;
    // when it cannot grow, what is left is released the nested way, which kMaxDepth bounds.
    ~Node() {
        std::vector<std::shared_ptr<Node>> pending;
        (void)kv::fitsInMemory([&] {
            for (auto &child : children) pending.push_back(std::move(child.second));
            children.clear();
            while (!pending.empty()) {
                std::shared_ptr<Node> n = std::move(pending.back());
                pending.pop_back();
                if (n.use_count() == 1) {   // else a handle keeps it, and its subtree with it
                    for (auto &child : n->children) pending.push_back(std::move(child.second));
                    n->children.clear();
                }
            }
        });
    }
};

std::mutex registryMutex;
std::shared_ptr<Node> roots[7];
// A handle holds its key and the access it was opened with; a call that needs a right the
// handle lacks is refused with ERROR_ACCESS_DENIED, as Windows checks it on every use.
struct Handle {
    std::shared_ptr<Node> node;
    DWORD access;
};
std::map<uintptr_t, Handle> handles;
uintptr_t nextHandle = 0x1000;

int64_t now() noexcept {
    struct timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<int64_t>(ts.tv_sec) + 11644473600LL) * 10000000LL + ts.tv_nsec / 100;
}

// Names compare unit by unit through a one-to-one upper-case mapping, as Windows compares them
// through its upper-case table: every cased script matches across case, not only Latin-1.
// A character whose upper case is several characters (ß, ŉ) has no single capital and stays
// as it is, so "ß" matches neither "S" nor "SS"; so do a unit whose capital lies outside the
// basic plane and each half of a surrogate pair.
char16_t fold(char16_t c) noexcept {
    if (c < 0x80) return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c;
    if (c >= 0xD800 && c <= 0xDFFF) return c;
    const KvCharProps *props = kvCharProps(c);
    Kv_UCS4 upper;
    if (props->flags & CP_EXTENDED_CASE) {
        auto ref = static_cast<uint32_t>(props->upper);
        if ((ref >> 24) != 1) return c;
        upper = kv_case_expansions[ref & 0xFFFF];
    } else {
        upper = c + static_cast<Kv_UCS4>(props->upper);
    }
    return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

Text folded(const Text &t) {
    Text r = t;
    for (char16_t &c : r) c = fold(c);
    return r;
}

bool sameName(const Text &a, const Text &b) { return folded(a) == folded(b); }

Text textOf(const Kv_wchar *w) {
    Text r;
    if (w)
        for (; *w; ++w) r += static_cast<char16_t>(*w);
    return r;
}

// Runs the body of a registry call. The tree, its names and values are standard containers
// that grow by what the caller passes; running out of memory for them fails the call with
// ERROR_NOT_ENOUGH_MEMORY, the lock released on the way out.
template <typename Body>
LSTATUS guarded(Body &&body) noexcept {
    LSTATUS rc = ERROR_NOT_ENOUGH_MEMORY;
    if (!kv::fitsInMemory([&] { rc = body(); })) return ERROR_NOT_ENOUGH_MEMORY;
    return rc;
}

int predefinedIndex(HKEY key) noexcept {
    auto v = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(key));
    uint64_t base = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(HKEY_CLASSES_ROOT));
    if (v >= base && v < base + 7) return static_cast<int>(v - base);
    return -1;
}

constexpr DWORD kKeyCreateSubKey = 0x0004, kKeyEnumerateSubKeys = 0x0008, kKeyAllAccess = 0xF003F;

// The specific rights a requested access grants: generic rights and the maximum allowed
// map onto the key rights, the registry-view flags are no rights.
DWORD grantedAccess(DWORD access) noexcept {
    DWORD granted = access & kKeyAllAccess;
    if (access & 0x80000000u) granted |= KEY_READ;       // GENERIC_READ
    if (access & 0x40000000u) granted |= KEY_WRITE;      // GENERIC_WRITE
    if (access & 0x20000000u) granted |= KEY_READ;       // GENERIC_EXECUTE
    if (access & 0x12000000u) granted |= kKeyAllAccess;  // GENERIC_ALL, MAXIMUM_ALLOWED
    return granted;
}

// Caller holds registryMutex. `need` is the rights the call asks of the handle; a
// predefined key has them all.
LSTATUS resolve(HKEY key, std::shared_ptr<Node> *out, DWORD need = 0, DWORD *granted = nullptr) {
    if (granted) *granted = kKeyAllAccess;
    int root = predefinedIndex(key);
    if (root == 4 || root == 6) return ERROR_INVALID_HANDLE;
    if (root >= 0) {
        if (!roots[root]) roots[root] = std::make_shared<Node>();
        *out = roots[root];
        return ERROR_SUCCESS;
    }
    auto it = handles.find(reinterpret_cast<uintptr_t>(key));
    if (it == handles.end()) return ERROR_INVALID_HANDLE;
    if ((it->second.access & need) != need) return ERROR_ACCESS_DENIED;
    if (it->second.node->deleted) return ERROR_KEY_DELETED;
    if (granted) *granted = it->second.access;
    *out = it->second.node;
    return ERROR_SUCCESS;
}

std::vector<Text> components(const Text &path) {
    std::vector<Text> parts;
    Text part;
    for (char16_t c : path) {
        if (c == u'\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// Caller holds registryMutex. Walks (and with create, makes) the path below node. A key
// that would lie deeper than kMaxDepth is refused before anything is made, as Windows does,
// with ERROR_INVALID_PARAMETER.
LSTATUS walk(std::shared_ptr<Node> node, const Text &path, bool create, std::shared_ptr<Node> *out,
             bool *created) {
    if (created) *created = false;
    std::vector<Text> parts = components(path);
    if (create && parts.size() > static_cast<size_t>(kMaxDepth - node->depth)) return ERROR_INVALID_PARAMETER;
    for (const Text &part : parts) {
        if (part.size() > 255) return ERROR_INVALID_PARAMETER;
        Text key = folded(part);
        auto it = node->children.find(key);
        if (it == node->children.end()) {
            if (!create) return ERROR_FILE_NOT_FOUND;
            auto child = std::make_shared<Node>();
            child->name = part;
            child->lastWrite = now();
            child->depth = node->depth + 1;
            node->children[key] = child;
            node->lastWrite = now();
            if (created) *created = true;
            node = child;
        } else {
            node = it->second;
        }
    }
    *out = node;
    return ERROR_SUCCESS;
}

HKEY newHandle(const std::shared_ptr<Node> &node, DWORD access) {
    uintptr_t h = nextHandle;
    nextHandle += 4;
    handles[h] = Handle{node, grantedAccess(access)};
    return reinterpret_cast<HKEY>(h);
}

void markDeleted(Node &top) {
    std::vector<Node *> pending{&top};
    while (!pending.empty()) {
        Node *node = pending.back();
        pending.pop_back();
        node->deleted = true;
        for (auto &child : node->children) pending.push_back(child.second.get());
    }
}

Value *findValue(Node &node, const Text &name) {
    for (Value &v : node.values)
        if (sameName(v.name, name)) return &v;
    return nullptr;
}

// Copies a name into a caller's buffer of *length units (with the NUL).
LSTATUS giveName(const Text &name, Kv_wchar *buffer, DWORD *length) {
    if (!buffer || !length || name.size() + 1 > *length) return ERROR_MORE_DATA;
    for (size_t i = 0; i < name.size(); ++i) buffer[i] = static_cast<Kv_wchar>(name[i]);
    buffer[name.size()] = 0;
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

LSTATUS giveData(const Value &v, DWORD *type, uint8_t *data, DWORD *size) {
    if (type) *type = v.type;
    if (!size) return data ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    DWORD need = static_cast<DWORD>(v.data.size());
    if (data && *size < need) {
        *size = need;
        return ERROR_MORE_DATA;
    }
    if (data && need) memcpy(data, v.data.data(), need);
    *size = need;
    return ERROR_SUCCESS;
}

// ---- the file format of RegSaveKeyW: a header line, then one line per key and value ----
// "K <depth> <name in hex>" opens a key at that depth below the saved one (depth 0 is the
// saved key itself); "V <type> <name in hex> <data in hex>" adds a value to the last key.

constexpr char kSaveHeader[] = "kavrel-registry-hive 1\n";

void hexText(FILE *f, const Text &t) {
    if (t.empty()) fputc('-', f);
    for (char16_t c : t) fprintf(f, "%04x", static_cast<unsigned>(c));
}

void saveNode(FILE *f, const Node &top) {
    // Depth first, each key before its subkeys and these in name order.
    std::vector<std::pair<const Node *, int>> pending{{&top, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        fprintf(f, "K %d ", depth);
        hexText(f, node->name);
        fputc('\n', f);
        for (const Value &v : node->values) {
            fprintf(f, "V %u ", static_cast<unsigned>(v.type));
            hexText(f, v.name);
            fputc(' ', f);
            if (v.data.empty()) fputc('-', f);
            for (uint8_t b : v.data) fprintf(f, "%02x", b);
            fputc('\n', f);
        }
        for (auto it = node->children.rbegin(); it != node->children.rend(); ++it)
            pending.emplace_back(it->second.get(), depth + 1);
    }
}

bool unhex(const std::string &s, size_t width, std::vector<unsigned> *out) {
    out->clear();
    if (s == "-") return true;
    if (s.size() % width) return false;
    for (size_t i = 0; i < s.size(); i += width) {
        char *end;
        std::string piece = s.substr(i, width);
        unsigned long v = strtoul(piece.c_str(), &end, 16);
        if (*end) return false;
        out->push_back(static_cast<unsigned>(v));
    }
    return true;
}

// The tree of a saved file, or null for a file of another format (or deeper than any key
// can be); *height is its deepest level.
std::shared_ptr<Node> loadTree(FILE *f, int *height) {
    *height = 0;
    char line[1 << 16];
    // Lines may end in CR LF when the file went through a text-mode writer.
    if (!fgets(line, sizeof line, f)) return nullptr;
    size_t headerLength = strcspn(line, "\r\n");
    if (strncmp(line, kSaveHeader, headerLength) != 0 || headerLength + 1 != sizeof kSaveHeader - 1) return nullptr;
    std::vector<std::shared_ptr<Node>> stack;
    std::shared_ptr<Node> top;
    std::string text;
    int c;
    while (true) {
        text.clear();
        while ((c = fgetc(f)) != EOF && c != '\n') text += static_cast<char>(c);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty()) {
            if (c == EOF) break;
            continue;
        }
        char kind = text[0];
        std::vector<std::string> fields;
        size_t at = 2;
        while (at <= text.size()) {
            size_t sp = text.find(' ', at);
            if (sp == std::string::npos) sp = text.size();
            fields.push_back(text.substr(at, sp - at));
            at = sp + 1;
        }
        std::vector<unsigned> units;
        if (kind == 'K' && fields.size() == 2) {
            int depth = atoi(fields[0].c_str());
            if (depth < 0 || depth > kMaxDepth || depth > static_cast<int>(stack.size()) || (depth == 0) != stack.empty())
                return nullptr;
            if (!unhex(fields[1], 4, &units)) return nullptr;
            auto node = std::make_shared<Node>();
            for (unsigned u : units) node->name += static_cast<char16_t>(u);
            node->lastWrite = now();
            node->depth = depth;
            if (depth > *height) *height = depth;
            stack.resize(static_cast<size_t>(depth));
            if (depth == 0) top = node;
            else stack.back()->children[folded(node->name)] = node;
            stack.push_back(node);
        } else if (kind == 'V' && fields.size() == 3 && !stack.empty()) {
            Value v;
            v.type = static_cast<DWORD>(strtoul(fields[0].c_str(), nullptr, 10));
            if (!unhex(fields[1], 4, &units)) return nullptr;
            for (unsigned u : units) v.name += static_cast<char16_t>(u);
            if (!unhex(fields[2], 2, &units)) return nullptr;
            for (unsigned b : units) v.data.push_back(static_cast<uint8_t>(b));
            stack.back()->values.push_back(std::move(v));
        } else {
            return nullptr;
        }
        if (c == EOF) break;
    }
    return top;
}

}  // namespace

LSTATUS RegOpenKeyExW(HKEY key, const Kv_wchar *subKey, DWORD, DWORD access, HKEY *result) noexcept {
    return guarded([&]() -> LSTATUS {
        if (!result) return ERROR_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node, target;
        LSTATUS rc = resolve(key, &node);
        if (rc == ERROR_SUCCESS) rc = walk(node, textOf(subKey), false, &target, nullptr);
        if (rc == ERROR_SUCCESS) *result = newHandle(target, access);
        return rc;
    });
}

LSTATUS RegCreateKeyExW(HKEY key, const Kv_wchar *subKey, DWORD, Kv_wchar *klass, DWORD, DWORD access, void *security,
                        HKEY *result, DWORD *disposition) noexcept {
    return guarded([&]() -> LSTATUS {
        if (!result || klass || security) return ERROR_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node, target;
        bool created = false;
        DWORD granted = 0;
        LSTATUS rc = resolve(key, &node, 0, &granted);
        // Making a key takes the right to create subkeys; opening one that is there does not.
        bool mayCreate = (granted & kKeyCreateSubKey) != 0;
        if (rc == ERROR_SUCCESS) rc = walk(node, textOf(subKey), mayCreate, &target, &created);
        if (rc == ERROR_FILE_NOT_FOUND && !mayCreate) return ERROR_ACCESS_DENIED;
        if (rc != ERROR_SUCCESS) return rc;
        *result = newHandle(target, access);
        if (disposition) *disposition = created ? 1 : 2;
        return ERROR_SUCCESS;
    });
}

LSTATUS RegCreateKeyW(HKEY key, const Kv_wchar *subKey, HKEY *result) noexcept {
    return RegCreateKeyExW(key, subKey, 0, nullptr, 0, 0x02000000u /* MAXIMUM_ALLOWED */, nullptr, result, nullptr);
}

LSTATUS RegCloseKey(HKEY key) noexcept {
    return guarded([&]() -> LSTATUS {
        int root = predefinedIndex(key);
        if (root >= 0) return root == 4 || root == 6 ? ERROR_INVALID_HANDLE : ERROR_SUCCESS;
        std::lock_guard<std::mutex> guard(registryMutex);
        return handles.erase(reinterpret_cast<uintptr_t>(key)) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    });
}

LSTATUS RegDeleteKeyExW(HKEY key, const Kv_wchar *subKey, DWORD, DWORD) noexcept {
    return guarded([&]() -> LSTATUS {
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node, target;
        LSTATUS rc = resolve(key, &node);
        if (rc != ERROR_SUCCESS) return rc;
        std::vector<Text> parts = components(textOf(subKey));
        if (parts.empty()) return ERROR_ACCESS_DENIED;  // a key does not delete itself here
        Text last = parts.back();
        parts.pop_back();
        Text parentPath;
        for (const Text &p : parts) parentPath += p + u"\\";
        std::shared_ptr<Node> parent;
        if ((rc = walk(node, parentPath, false, &parent, nullptr)) != ERROR_SUCCESS) return rc;
        auto it = parent->children.find(folded(last));
        if (it == parent->children.end()) return ERROR_FILE_NOT_FOUND;
        if (!it->second->children.empty()) return ERROR_ACCESS_DENIED;
        markDeleted(*it->second);
        parent->children.erase(it);
        parent->lastWrite = now();
        return ERROR_SUCCESS;
    });
}

LSTATUS RegDeleteKeyW(HKEY key, const Kv_wchar *subKey) noexcept { return RegDeleteKeyExW(key, subKey, 0, 0); }

LSTATUS RegDeleteValueW(HKEY key, const Kv_wchar *name) noexcept {
    return guarded([&]() -> LSTATUS {
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        LSTATUS rc = resolve(key, &node, KEY_SET_VALUE);
        if (rc != ERROR_SUCCESS) return rc;
        Text n = textOf(name);
        for (auto it = node->values.begin(); it != node->values.end(); ++it) {
            if (sameName(it->name, n)) {
                node->values.erase(it);
                node->lastWrite = now();
                return ERROR_SUCCESS;
            }
        }
        return ERROR_FILE_NOT_FOUND;
    });
}

LSTATUS RegDeleteTreeW(HKEY key, const Kv_wchar *subKey) noexcept {
    return guarded([&]() -> LSTATUS {
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node, target;
        LSTATUS rc = resolve(key, &node);
        if (rc != ERROR_SUCCESS) return rc;
        if ((rc = walk(node, textOf(subKey), false, &target, nullptr)) != ERROR_SUCCESS) return rc;
        for (auto &child : target->children) markDeleted(*child.second);
        target->children.clear();
        target->values.clear();
        target->lastWrite = now();
        if (subKey && !components(textOf(subKey)).empty()) {
            // The subkey itself goes too, from its parent.
            std::vector<Text> parts = components(textOf(subKey));
            Text last = parts.back();
            parts.pop_back();
            Text parentPath;
            for (const Text &p : parts) parentPath += p + u"\\";
            std::shared_ptr<Node> parent;
            if (walk(node, parentPath, false, &parent, nullptr) == ERROR_SUCCESS) {
                target->deleted = true;
                parent->children.erase(folded(last));
                parent->lastWrite = now();
            }
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegEnumKeyExW(HKEY key, DWORD index, Kv_wchar *name, DWORD *nameLength, DWORD *, Kv_wchar *, DWORD *,
                      FILETIME *lastWrite) noexcept {
    return guarded([&]() -> LSTATUS {
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        LSTATUS rc = resolve(key, &node, kKeyEnumerateSubKeys);
        if (rc != ERROR_SUCCESS) return rc;
        if (index >= node->children.size()) return ERROR_NO_MORE_ITEMS;
        auto it = node->children.begin();
        std::advance(it, index);
        if (lastWrite) {
            lastWrite->dwLowDateTime = static_cast<DWORD>(it->second->lastWrite);
            lastWrite->dwHighDateTime = static_cast<DWORD>(it->second->lastWrite >> 32);
        }
        return giveName(it->second->name, name, nameLength);
    });
}

LSTATUS RegEnumValueW(HKEY key, DWORD index, Kv_wchar *name, DWORD *nameLength, DWORD *, DWORD *type,
                      uint8_t *data, DWORD *dataLength) noexcept {
    return guarded([&]() -> LSTATUS {
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        LSTATUS rc = resolve(key, &node, KEY_QUERY_VALUE);
        if (rc != ERROR_SUCCESS) return rc;
        if (index >= node->values.size()) return ERROR_NO_MORE_ITEMS;
        const Value &v = node->values[index];
        if ((rc = giveName(v.name, name, nameLength)) != ERROR_SUCCESS) return rc;
        return giveData(v, type, data, dataLength);
    });
}

LSTATUS RegQueryInfoKeyW(HKEY key, Kv_wchar *klass, DWORD *classLength, DWORD *, DWORD *subKeys,
                         DWORD *maxSubKeyLength, DWORD *maxClassLength, DWORD *values, DWORD *maxValueNameLength,
                         DWORD *maxValueLength, DWORD *securityDescriptorLength, FILETIME *lastWrite) noexcept {
    return guarded([&]() -> LSTATUS {
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        LSTATUS rc = resolve(key, &node, KEY_QUERY_VALUE);
        if (rc != ERROR_SUCCESS) return rc;
        if (klass && classLength && *classLength) klass[0] = 0;
        if (classLength) *classLength = 0;
        size_t longestKey = 0, longestName = 0, longestData = 0;
        for (const auto &child : node->children) longestKey = std::max(longestKey, child.second->name.size());
        for (const Value &v : node->values) {
            longestName = std::max(longestName, v.name.size());
            longestData = std::max(longestData, v.data.size());
        }
        if (subKeys) *subKeys = static_cast<DWORD>(node->children.size());
        if (maxSubKeyLength) *maxSubKeyLength = static_cast<DWORD>(longestKey);
        if (maxClassLength) *maxClassLength = 0;
        if (values) *values = static_cast<DWORD>(node->values.size());
        if (maxValueNameLength) *maxValueNameLength = static_cast<DWORD>(longestName);
        if (maxValueLength) *maxValueLength = static_cast<DWORD>(longestData);
        if (securityDescriptorLength) *securityDescriptorLength = 0;
        if (lastWrite) {
            lastWrite->dwLowDateTime = static_cast<DWORD>(node->lastWrite);
            lastWrite->dwHighDateTime = static_cast<DWORD>(node->lastWrite >> 32);
        }
        return ERROR_SUCCESS;
    });
}

LSTATUS RegQueryValueExW(HKEY key, const Kv_wchar *name, DWORD *, DWORD *type, uint8_t *data,
                         DWORD *size) noexcept {
    return guarded([&]() -> LSTATUS {
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        LSTATUS rc = resolve(key, &node, KEY_QUERY_VALUE);
        if (rc != ERROR_SUCCESS) return rc;
        const Value *v = findValue(*node, textOf(name));
        if (!v) return ERROR_FILE_NOT_FOUND;
        return giveData(*v, type, data, size);
    });
}

LSTATUS RegSetValueExW(HKEY key, const Kv_wchar *name, DWORD, DWORD type, const uint8_t *data,
                       DWORD size) noexcept {
    return guarded([&]() -> LSTATUS {
        if (size && !data) return ERROR_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        LSTATUS rc = resolve(key, &node, KEY_SET_VALUE);
        if (rc != ERROR_SUCCESS) return rc;
        // The data is copied before the tree changes, so that running out of memory leaves
        // the value as it was.
        Text n = textOf(name);
        std::vector<uint8_t> copy(data, data + size);
        Value *v = findValue(*node, n);
        if (!v) {
            node->values.push_back(Value{n, type, {}});
            v = &node->values.back();
        }
        v->type = type;
        v->data.swap(copy);
        node->lastWrite = now();
        return ERROR_SUCCESS;
    });
}

LSTATUS RegFlushKey(HKEY key) noexcept {
    return guarded([&]() -> LSTATUS {
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        return resolve(key, &node);
    });
}

LSTATUS RegConnectRegistryW(const Kv_wchar *machine, HKEY key, HKEY *result) noexcept {
    return guarded([&]() -> LSTATUS {
        if (machine && *machine) return ERROR_BAD_NETPATH;
        if (!result) return ERROR_INVALID_PARAMETER;
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        LSTATUS rc = resolve(key, &node);
        if (rc == ERROR_SUCCESS) *result = newHandle(node, kKeyAllAccess);
        return rc;
    });
}

LSTATUS RegSaveKeyW(HKEY key, const Kv_wchar *file, void *) noexcept {
    return guarded([&]() -> LSTATUS {
        char *path = HostPathFromWide(file);
        if (!path) return WinErrorFromHost(errno);
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        LSTATUS rc = resolve(key, &node);
        if (rc == ERROR_SUCCESS) {
            FILE *f = fopen(path, "wx");
            if (!f) {
                rc = static_cast<LSTATUS>(errno == EEXIST ? ERROR_ALREADY_EXISTS : WinErrorFromHost(errno));
            } else {
                fputs(kSaveHeader, f);
                saveNode(f, *node);
                if (fclose(f) != 0) rc = static_cast<LSTATUS>(WinErrorFromHost(errno));
            }
        }
        free(path);
        return rc;
    });
}

LSTATUS RegLoadKeyW(HKEY key, const Kv_wchar *subKey, const Kv_wchar *file) noexcept {
    return guarded([&]() -> LSTATUS {
        std::vector<Text> parts = components(textOf(subKey));
        if (parts.size() != 1) return ERROR_INVALID_PARAMETER;
        char *path = HostPathFromWide(file);
        if (!path) return WinErrorFromHost(errno);
        FILE *f = fopen(path, "r");
        free(path);
        if (!f) return static_cast<LSTATUS>(WinErrorFromHost(errno));
        int height = 0;
        std::shared_ptr<Node> tree = loadTree(f, &height);
        fclose(f);
        if (!tree) return ERROR_BADDB;
        std::lock_guard<std::mutex> guard(registryMutex);
        std::shared_ptr<Node> node;
        LSTATUS rc = resolve(key, &node);
        if (rc != ERROR_SUCCESS) return rc;
        if (height + 1 > kMaxDepth - node->depth) return ERROR_INVALID_PARAMETER;
        Text name = folded(parts[0]);
        if (node->children.count(name)) return ERROR_ALREADY_EXISTS;
        // The file's levels count from the subkey now.
        std::vector<Node *> pending{tree.get()};
        while (!pending.empty()) {
            Node *n = pending.back();
            pending.pop_back();
            n->depth += node->depth + 1;
            for (auto &child : n->children) pending.push_back(child.second.get());
        }
        tree->name = parts[0];
        node->children[name] = tree;
        node->lastWrite = now();
        return ERROR_SUCCESS;
    });
}

// The expansion; its copies may throw bad_alloc, the text being the caller's, of any length.
static DWORD expandEnvironment(const Kv_wchar *source, Kv_wchar *destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Text in = textOf(source), out;
    size_t i = 0;
    while (i < in.size()) {
        size_t close = in[i] == u'%' ? in.find(u'%', i + 1) : Text::npos;
        if (close == Text::npos || close == i + 1) {
            out += in[i++];
            continue;
        }
        // The name as UTF-8 for the host's environment.
        std::string name;
        bool ok = true;
        for (size_t k = i + 1; k < close; ++k) {
            char16_t c = in[k];
            if (c >= 0x80 || c == u'=') {
                ok = false;  // names the host environment cannot hold stay as written
                break;
            }
            name += static_cast<char>(c);
        }
        const char *value = ok ? getenv(name.c_str()) : nullptr;
        if (!value) {
            out.append(in, i, close - i);  // the closing % may open the next name
            i = close;
            continue;
        }
        // UTF-8 value -> UTF-16.
        const auto *p = reinterpret_cast<const unsigned char *>(value);
        while (*p) {
            uint32_t cp = *p++;
            int extra = cp >= 0xF0 ? 3 : cp >= 0xE0 ? 2 : cp >= 0xC0 ? 1 : 0;
            if (extra) cp &= 0x3F >> extra;
            for (int k = 0; k < extra && (*p & 0xC0) == 0x80; ++k) cp = (cp << 6) | (*p++ & 0x3F);
            if (cp >= 0x10000) {
                cp -= 0x10000;
                out += static_cast<char16_t>(0xD800 + (cp >> 10));
                out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
            } else {
                out += static_cast<char16_t>(cp);
            }
        }
        i = close + 1;
    }
    auto need = static_cast<DWORD>(out.size() + 1);
    if (destination && size >= need) {
        for (size_t k = 0; k < out.size(); ++k) destination[k] = static_cast<Kv_wchar>(out[k]);
        destination[out.size()] = 0;
    }
    return need;
}

DWORD ExpandEnvironmentStringsW(const Kv_wchar *source, Kv_wchar *destination, DWORD size) noexcept {
    DWORD need = 0;
    if (!kv::fitsInMemory([&] { need = expandEnvironment(source, destination, size); })) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return need;
}

}  // namespace kv::win
