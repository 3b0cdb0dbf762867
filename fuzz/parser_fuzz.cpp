// Fuzz target: the SQL lexer and parser over arbitrary bytes. Every input must end in commands or
// an error value; a crash, a sanitizer report or a broken invariant is a finding. Each parsed
// command is also deep-copied and compared with its copy, which walks the whole tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "parser/lexer.hpp"
#include "parser/parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  vantu::parser::Lexer lexer(input);
  size_t steps = 0;
  while (auto t = lexer.next()) {
    // Every token or error moves the lexer forward, except errors that rewind to the token start;
    // asking again there gives the same error, so stop at the first one.
    if (!*t) break;
    if (++steps > size + 1) std::abort();
  }

  vantu::parser::Parser parser(input);
  for (size_t commands = 0; commands <= size; ++commands) {
    auto cmd = parser.next_cmd();
    if (!cmd) {
      (void)cmd.error().to_string();
      (void)cmd.error().debug_string();
      break;
    }
    if (!*cmd) break;
    vantu::parser::ast::Cmd copy = **cmd;
    if (!(copy == **cmd)) std::abort();
  }
  return 0;
}
