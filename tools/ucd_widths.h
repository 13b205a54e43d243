// tools/ucd_widths.h: a reader for the East Asian widths of the release the tables report, as the
// npm package get-east-asian-width publishes them (its lookup-data.js: one list of inclusive
// code-point ranges per width other than N, with the least and greatest code point of each).
// The range-list edition of the database has no widths. Shared by the chardb generator and the
// release test; it dies on a shape it does not expect.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "ucd_json.h"

namespace ucd {

/// The package's version (its package.json), reported in the generated tables.
inline std::string widthPackageVersion(const std::string &base) {
    Json pkg = Parser(readFile(base + "/package.json")).parse();
    if (pkg.at("name").str() != "get-east-asian-width") die(base + ": not the get-east-asian-width package");
    return pkg.at("version").str();
}

/// The width of every code point below 0x110000 ("N" where no list names it).
inline std::vector<std::string> eastAsianWidths(const std::string &base) {
    const std::string file = base + "/lookup-data.js";
    const std::string text = readFile(file);
    auto number = [&](const std::string &s) {
        uint32_t v = 0;
        for (char ch : s) {
            if (ch < '0' || ch > '9' || v > 0x10FFFF) die(file + ": bad code point '" + s + "'");
            v = v * 10 + static_cast<uint32_t>(ch - '0');
        }
        if (s.empty() || v > 0x10FFFF) die(file + ": bad code point '" + s + "'");
        return v;
    };
    auto constant = [&](const std::string &name) {
        std::string key = "export const " + name + " = ";
        size_t a = text.find(key);
        if (a == std::string::npos) die(file + ": no " + name);
        a += key.size();
        size_t b = text.find(';', a);
        if (b == std::string::npos) die(file + ": " + name + " is not ended");
        return text.substr(a, b - a);
    };
    const std::pair<const char *, const char *> lists[] = {
        {"ambiguous", "A"}, {"fullwidth", "F"}, {"halfwidth", "H"}, {"narrow", "Na"}, {"wide", "W"}};
    std::vector<std::string> width(0x110000, "N");
    std::vector<char> listed(0x110000);
    size_t seen = 0;
    for (const auto &[list, value] : lists) {
        Json ranges = Parser(constant(std::string(list) + "Ranges")).parse();
        const std::vector<Json> &bounds = ranges.array();
        if (bounds.empty() || bounds.size() % 2) die(file + ": " + list + " ranges are not pairs");
        uint32_t least = 0x110000, greatest = 0;
        int64_t previous = -1;
        for (size_t i = 0; i < bounds.size(); i += 2) {
            uint32_t first = number(bounds[i].str()), last = number(bounds[i + 1].str());
            if (first > last || first <= previous) die(file + ": " + list + " ranges out of order");
            previous = last;
            least = std::min(least, first);
            greatest = std::max(greatest, last);
            for (uint32_t c = first; c <= last; ++c) {
                if (listed[c]) die(file + ": a code point in two width lists");
                listed[c] = 1;
                width[c] = value;
            }
        }
        if (number(constant(std::string(list) + "MinimalCodePoint")) != least ||
            number(constant(std::string(list) + "MaximumCodePoint")) != greatest)
            die(file + ": the bounds of the " + list + " ranges do not match them");
        ++seen;
    }
    // A list this reader does not know would leave its code points at N.
    size_t exported = 0;
    for (size_t at = text.find("Ranges = ["); at != std::string::npos; at = text.find("Ranges = [", at + 1)) ++exported;
    if (exported != seen) die(file + ": width lists this reader does not know");
    return width;
}

}  // namespace ucd
