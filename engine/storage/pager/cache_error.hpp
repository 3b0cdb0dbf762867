// Errors of the page cache, wrapped whole by NerthError::CacheError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

namespace vantu::core {

class CacheError {
 public:
  struct InternalError { std::string text; };
  struct Locked { uint64_t pgno; };
  struct Dirty { uint64_t pgno; };
  struct Pinned { uint64_t pgno; };
  struct Full {};
  struct KeyExists {};
  using Variant = std::variant<InternalError, Locked, Dirty, Pinned, Full, KeyExists>;

  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, CacheError> && std::is_constructible_v<Variant, V>)
  CacheError(V v) : v_(std::move(v)) {}  // NOLINT: implicit from a variant
  const Variant& variant() const { return v_; }
  template <class V> bool is() const { return std::holds_alternative<V>(v_); }

  std::string to_string() const {
    return std::visit(
        [](const auto& e) -> std::string {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, InternalError>) return e.text;
          else if constexpr (std::is_same_v<E, Locked>) return "page " + std::to_string(e.pgno) + " is locked";
          else if constexpr (std::is_same_v<E, Dirty>) return "page " + std::to_string(e.pgno) + " is dirty";
          else if constexpr (std::is_same_v<E, Pinned>) return "page " + std::to_string(e.pgno) + " is pinned";
          else if constexpr (std::is_same_v<E, Full>) return "Page cache is full";
          else return "key already exists";
        },
        v_);
  }
  std::string debug_string() const {
    static const char* const names[] = {"InternalError", "Locked", "Dirty", "Pinned", "Full", "KeyExists"};
    return std::string(names[v_.index()]) + "(" + to_string() + ")";
  }
  bool operator==(const CacheError&) const = default;

 private:
  Variant v_;
};

inline bool operator==(const CacheError::InternalError& a, const CacheError::InternalError& b) { return a.text == b.text; }
inline bool operator==(CacheError::Locked a, CacheError::Locked b) { return a.pgno == b.pgno; }
inline bool operator==(CacheError::Dirty a, CacheError::Dirty b) { return a.pgno == b.pgno; }
inline bool operator==(CacheError::Pinned a, CacheError::Pinned b) { return a.pgno == b.pgno; }
inline bool operator==(CacheError::Full, CacheError::Full) { return true; }
inline bool operator==(CacheError::KeyExists, CacheError::KeyExists) { return true; }

}  // namespace vantu::core
