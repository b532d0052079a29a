/*
 * Keeps named text settings in a map that ignores letter case, checks text assignments against the
 * option's type, and prints the table. An option enters through operator<<, which copies it and
 * stamps a listing number; after that, assigning text validates it, stores it and then calls the
 * handler. Readers convert the stored text on demand. The map iterates by name, so the listing
 * sorts by the stamp instead.
 */
#include "option_table.h"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <ostream>
#include <sstream>
#include <vector>

namespace Velkor {

namespace {

std::size_t insert_order = 0;

bool iequal(const std::string& a, const std::string& b) {
    // Derived from the map's own ordering, so two texts are equal here exactly when they would be
    // the same key.
    return !CaseInsensitiveLess()(a, b) && !CaseInsensitiveLess()(b, a);
}

// A spin value is an optionally signed run of decimal digits; anything else is not a number.
bool parse_whole_number(const std::string& v, long long& out) {
    std::size_t i = (!v.empty() && (v[0] == '+' || v[0] == '-')) ? 1 : 0;
    if (i == v.size()) return false;
    long long n = 0;
    // Scanning continues after the clamp, so a letter behind a long run of digits still rejects
    // the text. The largest n reached is 10^13 + 9.
    for (; i < v.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(v[i]))) return false;
        // Far beyond any bound; stop before the value could overflow.
        if (n > 1'000'000'000'000LL)
            n = 1'000'000'000'000LL;
        else
            n = n * 10 + (v[i] - '0');
    }
    out = v[0] == '-' ? -n : n;
    return true;
}

// The stand-in a release build returns for an unknown name: reads as 0 and "", keeps no write.
Option& unknown_option(const std::string& name) {
    std::cerr << "Internal error: no option named " << name << std::endl;
    assert(!"no option of that name");
    static Option none;
    // One static object serves all unknown names, so it is reset here; otherwise a write through
    // an earlier reference would be read back.
    none = Option("");
    return none;
}

} // namespace

Option& OptionTable::operator[](const std::string& name) {
    // Uses find because the map's own operator[] would insert an entry for a misspelled name.
    const auto it = options.find(name);
    return it != options.end() ? it->second : unknown_option(name);
}

const Option& OptionTable::operator[](const std::string& name) const {
    const auto it = options.find(name);
    return it != options.end() ? it->second : unknown_option(name);
}

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char c1, char c2) {
        return std::tolower(static_cast<unsigned char>(c1)) < std::tolower(static_cast<unsigned char>(c2));
    });
}

Option::Option(OnChange f) : type("button"), on_change(f) {}

Option::Option(bool v, OnChange f) : type("check"), on_change(f) {
    defaultValue = currentValue = v ? "true" : "false";
}

Option::Option(const char* v, OnChange f) : type("string"), on_change(f) { defaultValue = currentValue = v; }

Option::Option(double v, int minv, int maxv, OnChange f) : type("spin"), min(minv), max(maxv), on_change(f) {
    // to_string on a double writes six decimals: 16 is held as "16.000000" until an assignment
    // replaces it with the text as given, such as "32".
    defaultValue = currentValue = std::to_string(v);
}

Option::Option(const char* v, const char* cur, OnChange f) : type("combo"), on_change(f) {
    defaultValue = v;
    currentValue = cur;
}

Option& Option::operator<<(const Option& o) {
    *this = o;
    // Must follow the copy, which overwrites idx with that of o. The copy does not run the
    // handler.
    idx = insert_order++;
    return *this;
}

Option& Option::operator=(const std::string& v) {
    if (type != "button" && type != "string" && v.empty()) return *this;

    std::string accepted = v;

    if (type == "check") {
        if (v != "true" && v != "false") return *this;
    } else if (type == "spin") {
        long long n = 0;
        // Both bounds are inclusive, and the comparison is made in long long, before any
        // narrowing.
        if (!parse_whole_number(v, n) || n < min || n > max) return *this;
    } else if (type == "combo") {
        // "var" only separates the choices; a choice is stored as the definition spells it.
        if (iequal(v, "var")) return *this;
        std::istringstream words(defaultValue);
        std::string word;
        // With the definition "Solid var Solid var Active", the input "active" matches the fifth
        // word and "Active" is stored. Testing found before reading keeps the matched word from
        // being overwritten.
        bool found = false;
        while (!found && words >> word) found = iequal(word, v);
        if (!found) return *this;
        accepted = word;
    }

    if (type != "button") currentValue = accepted;

    // Runs after the store, so the handler reads the new value; it also runs when the value is
    // unchanged, and for a button, which stores nothing.
    if (on_change) on_change(*this);

    return *this;
}

Option::operator double() const {
    if (type == "spin") return double(std::strtof(currentValue.c_str(), nullptr));
    if (type == "check") return currentValue == "true" ? 1.0 : 0.0;
    return 0.0;
}

Option::operator std::string() const { return currentValue; }

bool Option::operator==(const char* s) const { return iequal(currentValue, s); }

std::ostream& operator<<(std::ostream& os, const OptionTable& table) {
    std::vector<std::pair<const std::string*, const Option*>> ordered;
    for (const auto& [name, option] : table) ordered.emplace_back(&name, &option);
    std::sort(ordered.begin(), ordered.end(),
              [](const auto& a, const auto& b) { return a.second->idx < b.second->idx; });

    // A combo's default is its whole definition, so printing it also lists the choices. A spin's
    // "16.000000" is cut to 16, and a button gets no default.
    for (const auto& [name, o] : ordered) {
        os << "\noption name " << *name << " type " << o->type;
        // An empty default would end the line in "default ", which clients cannot parse.
        if (o->type == "string" && o->defaultValue.empty())
            os << " default <empty>";
        else if (o->type == "string" || o->type == "check" || o->type == "combo")
            os << " default " << o->defaultValue;
        else if (o->type == "spin")
            os << " default " << int(std::strtof(o->defaultValue.c_str(), nullptr)) << " min " << o->min
               << " max " << o->max;
    }
    return os;
}

} // namespace Velkor
