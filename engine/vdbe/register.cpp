// Debug form of registers.
#include "engine/vdbe/register.hpp"

namespace vantu::core {

std::string Register::debug_string() const {
  switch (kind_) {
    case Kind::Value: return "Value(" + value_.debug_string() + ")";
    case Kind::Record: return "Record(" + record_.debug_string() + ")";
    case Kind::Aggregate: return "Aggregate(" + (agg_ ? agg_->debug_string() : std::string("None")) + ")";
  }
  return {};
}

}  // namespace vantu::core
