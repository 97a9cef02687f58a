#ifndef VEK_TOOLS_CLUSTER_SIM_JSON_LINES_H
#define VEK_TOOLS_CLUSTER_SIM_JSON_LINES_H

// Line numbers for the values of a JSON text, so that a message about a bad
// field can say where the field is. The JSON library checks the syntax; this
// scanner only follows nesting, keys and strings of text already known to
// parse.

#include <map>
#include <string>
#include <string_view>

namespace vek_sim {

// Maps the JSON pointer of every value ("" for the root, "/pools/0/name")
// to the 1-based line on which the value starts. Keys are escaped as in
// JSON pointers ("~" as "~0", "/" as "~1").
std::map<std::string, int> index_json_lines(std::string_view text);

// A key as one step of a JSON pointer: "~" becomes "~0" and "/" "~1".
std::string json_pointer_key(const std::string &key);

}  // namespace vek_sim

#endif
