// Path navigation over JSONB offsets, the set and delete edits at a path, the read-only search,
// and the JSON merge patch.
//
// Invariants:
//   1. A lookup (`search_path`, `find_path`) never changes the value: it navigates every step in the
//      must-exist mode and creates nothing.
//   2. An edit either succeeds with every enclosing header stating its exact new size, or fails and
//      leaves the value byte for byte as it was (the bytes are restored from a copy taken before the
//      first change).
//   3. Navigation is a loop over the path; the merge patch is breadth first over a queue. Neither
//      recurses.
// Values are edited in place by their owner; no shared state.
#pragma once

#include <cstdint>
#include <utility>

#include "engine/json/jsonb.hpp"
#include "engine/json/path.hpp"

namespace vantu::core::json {

// How the last step of a path treats its target: Replace (must exist; nothing is created), Insert
// (must not exist; it is created), Set (created when missing, replaced when present). Steps before
// the last create what is missing.
enum class NavMode : uint8_t { Replace = 0, Insert = 1, Set = 2 };

// The element the path leads to, as [start, end) offsets, or the navigation's error when there is
// none. The value is not changed.
Result<std::pair<size_t, size_t>> find_path(const Jsonb& doc, const path::JsonPath& p);
// A copy of the element the path leads to.
Result<Jsonb> search_path(const Jsonb& doc, const path::JsonPath& p);
// Writes `value` at the path (navigating in `mode`); on failure the document is unchanged.
Result<void> set_path(Jsonb& doc, const path::JsonPath& p, NavMode mode, const Jsonb& value);
// Removes the element at the path (with its key for a member); the path $ leaves JSON null. On
// failure the document is unchanged.
Result<void> delete_path(Jsonb& doc, const path::JsonPath& p);
// Applies a merge patch to the target in place. A patch that is not an object replaces the target;
// a target that is not an object is left unchanged by an object patch (callers replace it first).
Result<void> patch(Jsonb& target, const Jsonb& patch);

}  // namespace vantu::core::json
