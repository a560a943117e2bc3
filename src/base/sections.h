#pragma once
// The output of a script that prints several reports, each after a marker line such as ">>HOST<<".
#include <map>
#include <string>
#include <string_view>

namespace hostdeck {

// Sections keyed by their marker line (at least five characters, ">>" ... "<<"), each trimmed; one trailing
// CR per line is dropped, and lines before the first marker are ignored.
std::map<std::string, std::string> splitSections(std::string_view output);

}  // namespace hostdeck
