// Modules/chardb/chardb_lists.h: the name lists whose order is the encoding of the character
// database's tables. tools/gen_chardb.cpp encodes with them and the module decodes with them,
// so a list is changed here or nowhere.
#pragma once

namespace kv::chardb {

// "Cn" stands first, for record 0 and unassigned code points, and again at 17.
inline constexpr const char *kCategoryNames[] = {
    "Cn", "Lu", "Ll", "Lt", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs",
    "Co", "Cn", "Lm", "Lo", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So"};

inline constexpr const char *kBidiNames[] = {"",   "L",  "LRE", "LRO", "R",  "AL",  "RLE", "RLO",
                                             "PDF", "EN", "ES",  "ET",  "AN", "CS",  "NSM", "BN",
                                             "B",  "S",  "WS",  "ON",  "LRI", "RLI", "FSI", "PDI"};

inline constexpr const char *kWidthNames[] = {"N", "H", "W", "Na", "A", "F"};

// Prefix 0 marks a canonical decomposition; every other prefix a compatibility one.
inline constexpr const char *kDecompPrefixes[] = {
    "",         "<noBreak>", "<compat>", "<super>",   "<fraction>", "<sub>",     "<font>",   "<circle>", "<wide>",
    "<vertical>", "<square>", "<isolated>", "<final>", "<initial>",  "<medial>", "<small>", "<narrow>"};

inline constexpr const char *kGraphemeBreakNames[] = {"Other", "Prepend", "CR",  "LF", "Control", "Extend", "Regional_Indicator",
                                                      "SpacingMark", "L", "V", "T", "LV", "LVT", "ZWJ"};

inline constexpr const char *kConjunctBreakNames[] = {"None", "Linker", "Consonant", "Extend"};

// Names made of a prefix and the code point in hexadecimal; 0 is the Hangul syllable rule.
inline constexpr const char *kGeneratedPrefixes[] = {
    "HANGUL SYLLABLE ",       "CJK UNIFIED IDEOGRAPH-",      "TANGUT IDEOGRAPH-",
    "JURCHEN CHARACTER-",     "SMALL SEAL CHARACTER-",       "CJK COMPATIBILITY IDEOGRAPH-",
    "EGYPTIAN HIEROGLYPH-",   "KHITAN SMALL SCRIPT CHARACTER-", "NUSHU CHARACTER-"};

// Private code points that number the aliases and the named sequences in the name tables.
inline constexpr unsigned kAliasBase = 0xF0000;
inline constexpr unsigned kNamedSeqBase = 0xF0200;

}  // namespace kv::chardb
