// The reserved SQL stack: one mapping per thread, reserved on first use (its pages are committed
// only as deep statements touch them), below it a guard page. Each run calls the function with the
// stack pointer moved to the top of that stack and moves it back when the function returns; the
// frames on the reserved stack all end with the run.
#include "engine/connection/sql_stack.hpp"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "parser/sql_thread.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define VANTU_SQL_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTU_SQL_STACK_ASAN 1
#endif
#endif
#ifdef VANTU_SQL_STACK_ASAN
#include <sanitizer/common_interface_defs.h>
#endif

namespace vantu::core {

namespace {

struct ReservedStack {
  void* map = nullptr;     // the whole mapping, guard page included
  size_t map_size = 0;
  char* base = nullptr;    // lowest usable byte
  size_t size = 0;         // usable bytes
  bool active = false;     // a run is on this stack now
  bool failed = false;     // the mapping could not be made; never tried again on this thread

  void (*job)(void*) = nullptr;
  void* job_arg = nullptr;
  std::exception_ptr thrown;
#ifdef VANTU_SQL_STACK_ASAN
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif

  ~ReservedStack() {
    if (map) ::munmap(map, map_size);
  }

  bool reserve() {
    if (map) return true;
    if (failed) return false;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t usable = (parser::SQL_STACK_SIZE + page - 1) / page * page;
    void* m = ::mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                     -1, 0);
    if (m == MAP_FAILED) {
      failed = true;
      return false;
    }
    // The stack grows down: the lowest page stops a run that overflows it.
    if (::mprotect(m, page, PROT_NONE) != 0) {
      ::munmap(m, usable + page);
      failed = true;
      return false;
    }
    map = m;
    map_size = usable + page;
    base = static_cast<char*>(m) + page;
    size = usable;
    return true;
  }
};

thread_local ReservedStack reserved;

// Runs the job of `r` and records what it threw; the first and last code on the reserved stack.
void run_job(ReservedStack* r) {
#ifdef VANTU_SQL_STACK_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &r->caller_bottom, &r->caller_size);
#endif
  try {
    r->job(r->job_arg);
  } catch (...) {
    r->thrown = std::current_exception();
  }
#ifdef VANTU_SQL_STACK_ASAN
  // The frames on the reserved stack end with this run.
  __sanitizer_start_switch_fiber(nullptr, r->caller_bottom, r->caller_size);
#endif
}

#if defined(__x86_64__) || defined(__aarch64__)

// Calls run_job(r) with the stack pointer at `top`, restoring it afterwards. A plain call on another
// stack: the callee keeps the callee-saved registers as the ABI asks, every caller-saved register is
// declared clobbered, and no signal mask is saved or restored (no system call per run).
bool call_on_stack(ReservedStack* r, char* top) {
  void (*fn)(ReservedStack*) = run_job;
#if defined(__x86_64__)
  asm volatile(
      "movq %%rsp, %%rbx\n\t"
      "movq %[top], %%rsp\n\t"
      "callq *%[fn]\n\t"
      "movq %%rbx, %%rsp\n\t"
      : [top] "+r"(top), [fn] "+r"(fn), "+D"(r)
      :
      : "rbx", "rax", "rcx", "rdx", "rsi", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3",
        "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "st",
        "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
#else
  register ReservedStack* x0 asm("x0") = r;
  asm volatile(
      "mov x19, sp\n\t"
      "mov sp, %[top]\n\t"
      "blr %[fn]\n\t"
      "mov sp, x19\n\t"
      : [top] "+r"(top), [fn] "+r"(fn), "+r"(x0)
      :
      : "x19", "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15", "x16",
        "x17", "x18", "x30", "memory", "cc", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18", "v19",
        "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31");
#endif
  return true;
}

#else

void ucontext_entry() { run_job(&reserved); }

bool call_on_stack(ReservedStack* r, char*) {
  ucontext_t caller{}, fiber{};
  if (::getcontext(&fiber) != 0) return false;
  fiber.uc_stack.ss_sp = r->base;
  fiber.uc_stack.ss_size = r->size;
  fiber.uc_link = &caller;
  ::makecontext(&fiber, ucontext_entry, 0);
  return ::swapcontext(&caller, &fiber) == 0;
}

#endif

}  // namespace

bool run_on_reserved_sql_stack(const std::function<void()>& fn) {
  auto call = [](void* f) { (*static_cast<const std::function<void()>*>(f))(); };
  return run_on_reserved_sql_stack(call, const_cast<std::function<void()>*>(&fn));
}

bool run_on_reserved_sql_stack(void (*fn)(void*), void* arg) {
  ReservedStack& r = reserved;
  if (r.active) {
    fn(arg);
    return true;
  }
  if (!r.reserve()) return false;
  r.job = fn;
  r.job_arg = arg;
  r.thrown = nullptr;
  r.active = true;
#ifdef VANTU_SQL_STACK_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, r.base, r.size);
#endif
  // The top of the stack, aligned as a call expects it.
  char* top = r.base + r.size;
  top -= reinterpret_cast<uintptr_t>(top) % 16;
  const bool ran = call_on_stack(&r, top);
#ifdef VANTU_SQL_STACK_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  r.active = false;
  r.job = nullptr;
  r.job_arg = nullptr;
  if (!ran) return false;
  if (r.thrown) std::rethrow_exception(std::exchange(r.thrown, nullptr));
  return true;
}

}  // namespace vantu::core
