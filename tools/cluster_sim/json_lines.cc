#include "tools/cluster_sim/json_lines.h"

#include <vector>

namespace vek_sim {
namespace {

struct Frame {
  bool object = false;
  std::string path;
  int index = 0;          // arrays: the next element's index
  std::string key;        // objects: the key just read
  bool expect_key = true; // objects: a string here is a key
};

// Reads a JSON string starting at text[i] == '"'; returns its raw content
// (escapes kept as two characters are enough for keys written by people,
// except \" and \\ which are resolved) and leaves i after the closing quote.
std::string read_string(std::string_view text, size_t &i, int &line) {
  std::string out;
  ++i;
  while (i < text.size() && text[i] != '"') {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char e = text[i + 1];
      out += (e == '"' || e == '\\' || e == '/') ? e : '\\';
      if (e != '"' && e != '\\' && e != '/') out += e;
      i += 2;
      continue;
    }
    if (text[i] == '\n') ++line;
    out += text[i++];
  }
  ++i;
  return out;
}

}  // namespace

std::string json_pointer_key(const std::string &key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, int> index_json_lines(std::string_view text) {
  std::map<std::string, int> lines;
  std::vector<Frame> stack;
  int line = 1;
  // The path of a value that starts here, given the innermost container.
  auto value_path = [&]() -> std::string {
    if (stack.empty()) return "";
    Frame &f = stack.back();
    if (f.object) return f.path + "/" + json_pointer_key(f.key);
    return f.path + "/" + std::to_string(f.index);
  };
  auto value_done = [&]() {
    if (stack.empty()) return;
    Frame &f = stack.back();
    if (f.object) {
      f.expect_key = true;
    } else {
      ++f.index;
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == ',' || c == ':') {
      ++i;
      continue;
    }
    if (c == '"') {
      if (!stack.empty() && stack.back().object && stack.back().expect_key) {
        stack.back().key = read_string(text, i, line);
        stack.back().expect_key = false;
        continue;
      }
      lines.emplace(value_path(), line);
      read_string(text, i, line);
      value_done();
      continue;
    }
    if (c == '{' || c == '[') {
      const std::string p = value_path();
      lines.emplace(p, line);
      Frame f;
      f.object = c == '{';
      f.path = p;
      stack.push_back(f);
      ++i;
      continue;
    }
    if (c == '}' || c == ']') {
      if (!stack.empty()) stack.pop_back();
      value_done();
      ++i;
      continue;
    }
    // A number, true, false or null: runs to the next delimiter.
    lines.emplace(value_path(), line);
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && text[i] != '\n' &&
           text[i] != ' ' && text[i] != '\t' && text[i] != '\r') {
      ++i;
    }
    value_done();
  }
  return lines;
}

}  // namespace vek_sim
