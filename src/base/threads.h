// Thread start-up shared by the parse workers, the material load, the copy workers and
// the background release.
#pragma once

#include <future>
#include <system_error>
#include <thread>
#include <utility>

namespace korvex::detail {

// Rethrows a failed thread start as std::system_error whose text begins
// "thread constructor failed", keeping the platform's error code.
[[noreturn]] inline void ThrowThreadStartFailure(const std::system_error& failure) {
  throw std::system_error(failure.code(), "thread constructor failed");
}

// Starts fn (with args copied into the thread) and detaches it at once.
template <class F, class... Args>
void StartDetachedThread(F&& fn, Args&&... args) {
  try {
    std::thread(std::forward<F>(fn), std::forward<Args>(args)...).detach();
  } catch (const std::system_error& failure) {
    ThrowThreadStartFailure(failure);
  }
}

// std::async launched at once on a thread of its own.
template <class F, class... Args>
auto StartAsync(F&& fn, Args&&... args) {
  try {
    return std::async(std::launch::async, std::forward<F>(fn), std::forward<Args>(args)...);
  } catch (const std::system_error& failure) {
    ThrowThreadStartFailure(failure);
  }
}

}  // namespace korvex::detail
