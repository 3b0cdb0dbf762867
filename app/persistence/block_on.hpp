// Runs one coroutine of the persistence layer to completion on the calling thread: the command
// bodies of the shell are plain functions that run on worker threads, and the embedding
// interface's handles are coroutines. The engine steps of that coroutine run on the calling thread
// too: it waits for the coroutine anyway, so a trip to the interface's blocking pool and back would
// only add thread switches. Any thread; each call has its own event loop.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <optional>
#include <utility>

#include "sdk/wake.hpp"

namespace veldorn::persistence {

namespace block_on_detail {
template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> a, std::optional<T>* out) {
  out->emplace(co_await std::move(a));
}
inline asio::awaitable<void> run_void(asio::awaitable<void> a, bool* done) {
  co_await std::move(a);
  *done = true;
}
}  // namespace block_on_detail

template <class T>
T block_on(asio::awaitable<T> a) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, block_on_detail::store_into(std::move(a), &out), asio::detached);
  vantu::InlineSteps inline_steps;
  ctx.run();
  return std::move(*out);
}

inline void block_on(asio::awaitable<void> a) {
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(ctx, block_on_detail::run_void(std::move(a), &done), asio::detached);
  vantu::InlineSteps inline_steps;
  ctx.run();
}

}  // namespace veldorn::persistence
