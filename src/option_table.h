#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>

// The UCI option type and the table of options by name. Nothing of the engine is included: the
// engine's own options and their handlers are defined with the front end (ucioption), and every
// unit below it is handed the values it needs.

namespace Velkor {

// Orders option names without regard to letter case.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class Option;
class OptionTable;

// A named UCI setting: its value is text, read back as a number through operator double.
class Option {
public:
    using OnChange = void (*)(const Option&);

    explicit Option(OnChange f = nullptr);                                 // button
    explicit Option(bool v, OnChange f = nullptr);                         // check
    explicit Option(const char* v, OnChange f = nullptr);                  // string
    explicit Option(double v, int minv, int maxv, OnChange f = nullptr);   // spin
    explicit Option(const char* v, const char* cur, OnChange f = nullptr); // combo: definition, current word

    // Inserts into a table: copies the option and gives it the next listing position.
    Option& operator<<(const Option& o);

    // Assigns a value if it is valid for the type and runs the change handler; invalid values are ignored.
    Option& operator=(const std::string& v);

    // Spin: the value as a number; check: 1.0 for "true", 0.0 otherwise; other types 0.0.
    operator double() const;
    // The current value as text.
    operator std::string() const;
    // True when the current value equals s without regard to letter case.
    bool operator==(const char* s) const;

    const std::string& type_name() const { return type; }
    const std::string& default_value() const { return defaultValue; }
    int min_value() const { return min; }
    int max_value() const { return max; }

private:
    friend std::ostream& operator<<(std::ostream& os, const OptionTable& table);

    std::string defaultValue, currentValue, type;
    int min = 0, max = 0;
    std::size_t idx = 0;
    OnChange on_change = nullptr;
};

// The options by name, compared without regard to letter case.
class OptionTable {
public:
    using Map = std::map<std::string, Option, CaseInsensitiveLess>;

    // The option of that name. A name the table does not hold is a programming error (a
    // misspelled name would otherwise read as an empty option, 0): debug builds abort; release
    // builds print "Internal error: no option named NAME" to standard error and return an empty
    // option, so the engine goes on.
    Option& operator[](const std::string& name);
    const Option& operator[](const std::string& name) const;

    // The slot for a new option (or the existing one of that name); the table's definitions
    // (UCI::init) and tests that build a table of their own fill it with `add(name) << Option(...)`.
    Option& add(const std::string& name) { return options[name]; }

    std::size_t count(const std::string& name) const { return options.count(name); }
    std::size_t size() const { return options.size(); }
    bool empty() const { return options.empty(); }
    Map::const_iterator begin() const { return options.begin(); }
    Map::const_iterator end() const { return options.end(); }

private:
    Map options;
};

// The "uci" listing: one "\noption name ..." line per option in creation order.
std::ostream& operator<<(std::ostream& os, const OptionTable& table);

} // namespace Velkor
