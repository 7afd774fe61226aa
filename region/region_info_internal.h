// Region internals that only the tests reach besides region_info.cpp.
#pragma once

#include <cstdint>

// The region clock (see region_info.h): the current Windows system time divided by 1000.
std::uint64_t Tarvo_Region_Clock();
