// tools/ucd_ranges.h: a reader for the range-list edition of the Unicode Character Database
// (JavaScript modules, one folder per property value), shared by the table generators. Plain
// lists are a quoted string of base64 numbers; mappings and names are that text compressed with
// brotli and then written in standard base64. Every reader dies on a shape it does not expect.
#pragma once

#include <brotli/decode.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ucd_json.h"

namespace ucd {

inline bool hasRangeFile(const std::string &base, const std::string &rel) {
    return static_cast<bool>(std::ifstream(base + "/" + rel));
}

/// The numbers of the base64 number text of the range-list edition (5, 10, 15 or 21 bits, by
/// the top bits of the first digit).
inline std::vector<uint32_t> deltas(const std::string &s, const std::string &what) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    auto val = [&](size_t i) {
        if (i >= s.size()) die(what + ": cut-off number");
        size_t v = digits.find(s[i]);
        if (v == std::string::npos) die(what + ": bad digit");
        return static_cast<uint32_t>(v);
    };
    std::vector<uint32_t> nums;
    for (size_t i = 0; i < s.size();) {
        uint32_t x = val(i++);
        switch (x & 56) {
        case 32:
        case 40: x = (x & 15) << 6 | val(i++); break;
        case 48: x = (x & 7) << 12 | val(i) << 6 | val(i + 1); i += 2; break;
        case 56: x = (x & 7) << 18 | val(i) << 12 | val(i + 1) << 6 | val(i + 2); i += 3; break;
        default: break;
        }
        nums.push_back(x);
    }
    return nums;
}

/// The code points of <base>/<rel>/ranges.mjs: pairs (gap before the range, length - 1).
inline std::vector<uint32_t> rangeList(const std::string &base, const std::string &rel) {
    std::string text = readFile(base + "/" + rel + "/ranges.mjs");
    size_t a = text.find("decodeRanges('");
    if (a == std::string::npos) die(rel + ": no range list");
    a += 14;
    size_t b = text.find('\'', a);
    std::vector<uint32_t> nums = deltas(text.substr(a, b - a), rel);
    std::vector<uint32_t> cps;
    int64_t end = -1;
    for (size_t i = 1; i < nums.size(); i += 2) {
        int64_t begin = end + 1 + nums[i - 1];
        end = begin + 1 + nums[i];
        for (int64_t c = begin; c < end; ++c) cps.push_back(static_cast<uint32_t>(c));
    }
    return cps;
}

inline std::string base64Decode(const std::string &s, const std::string &what) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        size_t v = digits.find(c);
        if (v == std::string::npos) die(what + ": bad base64 digit");
        acc = acc << 6 | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

/// The text packed in a module of the edition: Buffer.from('<base64>', 'base64') of brotli data.
inline std::string packedText(const std::string &base, const std::string &rel) {
    std::string text = readFile(base + "/" + rel);
    size_t a = text.find("Buffer.from('");
    if (a == std::string::npos) die(rel + ": no packed data");
    a += 13;
    size_t b = text.find('\'', a);
    std::string packed = base64Decode(text.substr(a, b - a), rel);
    BrotliDecoderState *st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) die("brotli: out of memory");
    std::string out;
    const uint8_t *next = reinterpret_cast<const uint8_t *>(packed.data());
    size_t avail = packed.size();
    BrotliDecoderResult r;
    do {
        uint8_t buf[1 << 16];
        uint8_t *o = buf;
        size_t room = sizeof buf;
        r = BrotliDecoderDecompressStream(st, &avail, &next, &room, &o, nullptr);
        out.append(reinterpret_cast<char *>(buf), sizeof buf - room);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    BrotliDecoderDestroyInstance(st);
    if (r != BROTLI_DECODER_RESULT_SUCCESS) die(rel + ": damaged brotli data");
    return out;
}

/// A mapping module (<rel>/code-points.mjs): code point -> the code points it maps to. Each
/// entry: the zigzag delta of its key from the previous key, a count (0: one value), then the
/// values as zigzag deltas, the first from the key and each next from the one before.
inline std::map<uint32_t, std::vector<uint32_t>> mappingList(const std::string &base, const std::string &rel) {
    std::map<uint32_t, std::vector<uint32_t>> m;
    std::string file = rel + "/code-points.mjs";
    std::string text = readFile(base + "/" + file);
    // A short mapping is written out: new Map([[key, value or [values]], ...]).
    size_t literal = text.find("new Map(");
    if (literal != std::string::npos && text.find("Buffer.from('") == std::string::npos) {
        size_t end = text.rfind(')');
        Json entries = Parser(text.substr(literal + 8, end - literal - 8)).parse();
        auto code = [&](const Json &j) {
            unsigned long v = std::stoul(j.str());
            if (v > 0x10FFFF) die(rel + ": code point out of range");
            return static_cast<uint32_t>(v);
        };
        for (const Json &e : entries.array()) {
            const auto &kv = e.array();
            if (kv.size() != 2) die(rel + ": bad entry");
            std::vector<uint32_t> values;
            if (kv[1].kind == Json::Array) {
                for (const Json &v : kv[1].array()) values.push_back(code(v));
            } else {
                values.push_back(code(kv[1]));
            }
            m[code(kv[0])] = values;
        }
        return m;
    }
    std::vector<uint32_t> d = deltas(packedText(base, file), rel);
    auto unzigzag = [](uint32_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); };
    int64_t from = 0;
    for (size_t i = 0; i < d.size();) {
        from += unzigzag(d[i++]);
        if (i >= d.size()) die(rel + ": cut-off entry");
        uint32_t count = d[i++];
        int64_t c = from;
        std::vector<uint32_t> values;
        for (uint32_t j = 0; j < (count ? count : 1); ++j) {
            if (i >= d.size()) die(rel + ": cut-off entry");
            c += unzigzag(d[i++]);
            if (c < 0 || c > 0x10FFFF) die(rel + ": value out of range");
            values.push_back(static_cast<uint32_t>(c));
        }
        if (from < 0 || from > 0x10FFFF) die(rel + ": key out of range");
        m[static_cast<uint32_t>(from)] = values;
    }
    return m;
}

/// The character names of the edition (Names/index.mjs): line 1 lists (gap, length) of the run
/// of code points each name covers; every further line is a name, its first digit giving how
/// many leading characters it shares with the name before.
inline std::map<uint32_t, std::string> nameList(const std::string &base) {
    static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text = packedText(base, "Names/index.mjs");
    size_t nl = text.find('\n');
    if (nl == std::string::npos) die("Names: no runs");
    Json runs = Parser(text.substr(0, nl)).parse();
    const auto &r = runs.array();
    std::map<uint32_t, std::string> names;
    std::string previous;
    uint64_t c = 0;
    size_t j = 0;
    for (size_t pos = nl + 1; pos < text.size(); j += 2) {
        size_t e = text.find('\n', pos);
        if (e == std::string::npos) e = text.size();
        std::string line = text.substr(pos, e - pos);
        pos = e + 1;
        if (line.empty()) die("Names: empty line");
        if (j + 1 >= r.size()) die("Names: more names than runs");
        size_t shared = digits.find(line[0]);
        if (shared == std::string::npos || shared > previous.size()) die("Names: bad prefix digit");
        previous = previous.substr(0, shared) + line.substr(1);
        c += std::stoull(r[j].str());
        for (uint64_t end = c + std::stoull(r[j + 1].str()); c < end; ++c) {
            if (c > 0x10FFFF) die("Names: code point out of range");
            names[static_cast<uint32_t>(c)] = previous;
        }
    }
    return names;
}

/// The edition's label: its package name ends in "-<version>".
inline std::string rangeEditionVersion(const std::string &base) {
    std::string name = Parser(readFile(base + "/package.json")).parse().at("name").str();
    size_t dash = name.rfind('-');
    if (dash == std::string::npos) die(base + ": no version in the package name");
    return name.substr(dash + 1);
}

/// Whether release a ("major.minor.update") comes before release b.
inline bool releaseBefore(const std::string &a, const std::string &b) {
    auto parts = [](const std::string &v) {
        std::vector<int> out;
        size_t i = 0;
        while (i <= v.size()) {
            size_t dot = v.find('.', i);
            if (dot == std::string::npos) dot = v.size();
            std::string part = v.substr(i, dot - i);
            if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos)
                die("bad release number '" + v + "'");
            out.push_back(std::stoi(part));
            i = dot + 1;
        }
        return out;
    };
    return parts(a) < parts(b);
}

/// The aliases of the edition (Names/<type>/index.mjs, a packed JSON object of decimal code
/// point -> list of alias names, one module per alias type), by code point.
inline std::map<uint32_t, std::vector<std::string>> aliasList(const std::string &base, const std::string &type) {
    std::map<uint32_t, std::vector<std::string>> out;
    std::string rel = "Names/" + type + "/index.mjs";
    Json all = Parser(packedText(base, rel)).parse();
    if (all.kind != Json::Object) die(rel + ": expected an object");
    for (const JsonField &f : all.fields) {
        unsigned long c = std::stoul(f.first);
        if (c > 0x10FFFF) die(rel + ": code point out of range");
        for (const Json &name : f.second.array()) out[static_cast<uint32_t>(c)].push_back(name.str());
    }
    return out;
}

}  // namespace ucd
