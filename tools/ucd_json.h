// tools/ucd_json.h: a small reader for the JSON form of the Unicode Character Database
// (one file per database file, in the database's folder layout), shared by the table
// generators. Only what those files use: objects, arrays, strings, numbers, true/false/null.
// Numbers are kept as their text; every accessor dies with a message on a shape it does not
// expect, so a changed input stops the generator instead of producing wrong tables.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace ucd {

[[noreturn]] inline void die(const std::string &msg) {
    std::cerr << "ucd: " << msg << "\n";
    std::exit(1);
}

struct JsonField;

struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    std::string text;                                   // String, Number, Bool ("true"/"false")
    std::vector<Json> items;                            // Array
    std::vector<JsonField> fields;                      // Object, in file order

    const Json *find(const std::string &key) const;
    const Json &at(const std::string &key) const {
        const Json *j = find(key);
        if (!j) die("missing field " + key);
        return *j;
    }
    const std::string &str() const {
        if (kind != String && kind != Number) die("expected a string");
        return text;
    }
    std::string str(const std::string &key, const std::string &dflt = "") const {
        const Json *j = find(key);
        return j ? j->str() : dflt;
    }
    const std::vector<Json> &array() const {
        if (kind != Array) die("expected an array");
        return items;
    }
};

// A field of an object. Not a std::pair: a pair of a type still being defined is refused by
// some standard libraries, and the fields are a member of that very type.
struct JsonField {
    std::string first;
    Json second;
};

// Out of the class: the fields need JsonField complete before they can be walked.
inline const Json *Json::find(const std::string &key) const {
    for (const auto &f : fields)
        if (f.first == key) return &f.second;
    return nullptr;
}

class Parser {
public:
    explicit Parser(std::string text) : s_(std::move(text)) {}
    Json parse() {
        Json j = value();
        ws();
        if (i_ != s_.size()) fail("trailing data");
        return j;
    }

private:
    std::string s_;
    size_t i_ = 0;

    [[noreturn]] void fail(const char *what) { die(std::string("JSON: ") + what + " at byte " + std::to_string(i_)); }
    void ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
    }
    static void putUtf8(std::string &o, uint32_t c) {
        if (c < 0x80) {
            o += static_cast<char>(c);
        } else if (c < 0x800) {
            o += static_cast<char>(0xC0 | (c >> 6));
            o += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            o += static_cast<char>(0xE0 | (c >> 12));
            o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            o += static_cast<char>(0xF0 | (c >> 18));
            o += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            o += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            o += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    uint32_t hex4() {
        if (i_ + 4 > s_.size()) fail("short \\u escape");
        uint32_t v = static_cast<uint32_t>(std::stoul(s_.substr(i_, 4), nullptr, 16));
        i_ += 4;
        return v;
    }
    std::string string() {
        ++i_;  // opening quote
        std::string o;
        while (true) {
            if (i_ >= s_.size()) fail("unterminated string");
            char c = s_[i_++];
            if (c == '"') return o;
            if (c != '\\') {
                o += c;
                continue;
            }
            if (i_ >= s_.size()) fail("unterminated escape");
            char e = s_[i_++];
            switch (e) {
            case '"': o += '"'; break;
            case '\\': o += '\\'; break;
            case '/': o += '/'; break;
            case 'b': o += '\b'; break;
            case 'f': o += '\f'; break;
            case 'n': o += '\n'; break;
            case 'r': o += '\r'; break;
            case 't': o += '\t'; break;
            case 'u': {
                uint32_t c1 = hex4();
                if (c1 >= 0xD800 && c1 < 0xDC00 && i_ + 6 <= s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
                    i_ += 2;
                    uint32_t c2 = hex4();
                    c1 = 0x10000 + ((c1 - 0xD800) << 10) + (c2 - 0xDC00);
                }
                putUtf8(o, c1);
                break;
            }
            default: fail("bad escape");
            }
        }
    }
    Json value() {
        ws();
        if (i_ >= s_.size()) fail("unexpected end");
        Json j;
        char c = s_[i_];
        if (c == '{') {
            j.kind = Json::Object;
            ++i_;
            ws();
            if (s_[i_] == '}') {
                ++i_;
                return j;
            }
            while (true) {
                ws();
                if (s_[i_] != '"') fail("expected a key");
                std::string k = string();
                ws();
                if (s_[i_++] != ':') fail("expected ':'");
                j.fields.push_back(JsonField{std::move(k), value()});
                ws();
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (s_[i_++] != '}') fail("expected '}'");
                return j;
            }
        }
        if (c == '[') {
            j.kind = Json::Array;
            ++i_;
            ws();
            if (s_[i_] == ']') {
                ++i_;
                return j;
            }
            while (true) {
                j.items.push_back(value());
                ws();
                if (s_[i_] == ',') {
                    ++i_;
                    continue;
                }
                if (s_[i_++] != ']') fail("expected ']'");
                return j;
            }
        }
        if (c == '"') {
            j.kind = Json::String;
            j.text = string();
            return j;
        }
        size_t b = i_;
        while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\n')
            ++i_;
        j.text = s_.substr(b, i_ - b);
        j.kind = j.text == "null" ? Json::Null : (j.text == "true" || j.text == "false") ? Json::Bool : Json::Number;
        return j;
    }
};

inline std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/// The array of records of a database file: <dir>/<rel>.json holds {"<base name>": [...]}.
inline Json load(const std::string &dir, const std::string &rel) {
    Json top = Parser(readFile(dir + "/" + rel + ".json")).parse();
    if (top.kind != Json::Object || top.fields.size() != 1) die(rel + ": expected one top-level field");
    return std::move(top.fields[0].second);
}

inline uint32_t cp(const std::string &hex) {
    char *end = nullptr;
    unsigned long v = std::strtoul(hex.c_str(), &end, 16);
    if (hex.empty() || *end || v > 0x10FFFF) die("bad code point '" + hex + "'");
    return static_cast<uint32_t>(v);
}

/// First and last code point of a record's "range" (one or two items).
inline std::pair<uint32_t, uint32_t> range(const Json &rec) {
    const auto &r = rec.at("range").array();
    if (r.empty() || r.size() > 2) die("bad range");
    uint32_t a = cp(r[0].str());
    return {a, r.size() == 2 ? cp(r[1].str()) : a};
}

inline std::vector<uint32_t> cps(const Json &arr) {
    std::vector<uint32_t> out;
    for (const Json &j : arr.array()) out.push_back(cp(j.str()));
    return out;
}

/// Code points of a space-separated hex list ("0041 0300").
inline std::vector<uint32_t> cpList(const std::string &s) {
    std::vector<uint32_t> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(cp(w));
    return out;
}

/// Long value name -> short name of one property, from the database's value aliases.
inline std::map<std::string, std::string> valueAliases(const std::string &dir, const std::string &property) {
    std::map<std::string, std::string> m;
    Json data = load(dir, "PropertyValueAliases");
    for (const Json &r : data.array())
        if (r.str("property") == property) m[r.str("longName")] = r.str("shortName");
    return m;
}

}  // namespace ucd
