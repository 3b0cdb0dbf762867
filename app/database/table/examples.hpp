// Example payloads of every result type the back end writes for table work, and of the back-end
// error; the shared fixtures of the front end's wire types are made from them (one file per type,
// one payload per line).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/wire/json_read.hpp"

namespace veldorn::database::table {

struct ExampleSet {
  std::string file;                        // file name under ui/src/lib/wire/fixtures/
  std::vector<wire::OrderedJson> payloads;
};

std::vector<ExampleSet> wire_examples();

// The fixture file text of one set: "[\n" payload ",\n" payload ... "\n]\n", each payload compact.
std::string fixture_text(const ExampleSet& set);

}  // namespace veldorn::database::table
