#pragma once

#include <exception>
#include <utility>

namespace platform {

// Shows a failure that escaped a handler in an error box; the program goes on.
void ReportEscapedFailure(std::exception_ptr failure);

// Runs a handler so that no exception leaves it: every connection from a Qt
// signal or event override to a handler goes through here, since exceptions
// must never cross Qt's event loop.
template <typename Handler>
void Guarded(Handler&& handler) {
  try {
    std::forward<Handler>(handler)();
  } catch (...) {
    ReportEscapedFailure(std::current_exception());
  }
}

// A slot that runs receiver's handler under Guarded, for connect(). A signal
// may carry more arguments than the handler takes; the rest are dropped.
template <typename Receiver, typename... Args>
auto Handler(Receiver* receiver, void (Receiver::*handler)(Args...)) {
  return [receiver, handler](Args... args) { Guarded([&] { (receiver->*handler)(args...); }); };
}

}  // namespace platform
