// Owning pointers for C library handles: std::unique_ptr<X, Free<x_free>>
// releases the handle with its library's own function.
#pragma once

namespace qorl {

template <auto F>
struct Free {
  void operator()(auto* p) const { F(p); }
};

}  // namespace qorl
