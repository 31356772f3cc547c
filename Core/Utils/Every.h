#pragma once
// Whether a condition holds for every element, stopping at the first that fails it. The
// condition returns bool, or Result<bool, E> when it can fail; a failure ends the walk and is
// returned as it is.

#include "Core/Utils/Result.h"

#include <type_traits>
#include <utility>

namespace orbilane {

template <class T>
struct IsResult : std::false_type {};
template <class T, class E>
struct IsResult<Result<T, E>> : std::true_type {};

template <class Range, class Condition>
auto every(const Range& elements, Condition&& condition) {
    using Answer = std::decay_t<decltype(condition(*std::begin(elements)))>;
    if constexpr (IsResult<Answer>::value) {
        for (const auto& element : elements) {
            Answer answer = condition(element);
            if (!answer || !*answer) return answer;
        }
        return Answer(true);
    } else {
        for (const auto& element : elements) {
            if (!condition(element)) return false;
        }
        return true;
    }
}

}  // namespace orbilane
