// What an update package says about itself: the "Version" field of a Debian binary package's control
// file, read from the package bytes alone.
//
// A Debian binary package is an ar archive whose members are "debian-binary" (the format, "2.x"),
// the control archive "control.tar" (plain, or compressed as .gz, .xz or .zst) and the data archive.
// The control archive is a tar archive holding the file "./control", whose fields are "Name: value"
// lines.
//
// Invariants:
//   1. Nothing read from the package is trusted: every length is checked against the bytes present,
//      and the control archive is never expanded beyond kMaxControlArchiveBytes.
//   2. Only the control member is looked at; the data archive is never decompressed.
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace veldorn::shell {

// The largest control archive (after decompression) a package may carry.
inline constexpr size_t kMaxControlArchiveBytes = 16u << 20;

// The package's control Version, or why it cannot be read (a text for the user, without a full stop).
std::expected<std::string, std::string> deb_package_version(std::span<const uint8_t> package);

}  // namespace veldorn::shell
