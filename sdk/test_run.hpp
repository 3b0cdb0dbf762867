// Test helper of the embedding interface's tests: runs one awaitable to completion on a fresh
// io_context and hands back its result.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <utility>

namespace vantu::testing {

// Coroutines here are free functions taking their arguments by value: a capturing lambda
// coroutine would outlive its captures.
template <class T>
asio::awaitable<void> store(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}

template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, store(std::move(a), &out), asio::detached);
  ctx.run();
  return std::move(*out);
}

}  // namespace vantu::testing
