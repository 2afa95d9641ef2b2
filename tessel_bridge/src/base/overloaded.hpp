// One visitor from several lambdas, for std::visit: a variant's every member is
// handled in one place, and a new member fails to compile until it is.
#pragma once

namespace tessel {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

}  // namespace tessel
