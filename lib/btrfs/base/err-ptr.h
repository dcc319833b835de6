// Error values carried in pointers: functions that build a record return the
// record, or a negative error number encoded as an address within the last
// 4095 values of the address space (its negation is the error number).
#pragma once

#include <cstdint>

constexpr long max_err_no = 4095;

template <typename T> inline T *err_ptr(long err) { return reinterpret_cast<T *>(static_cast<intptr_t>(err)); }

inline long ptr_err(const void *p) { return static_cast<long>(reinterpret_cast<intptr_t>(p)); }

inline bool is_err(const void *p) { return reinterpret_cast<uintptr_t>(p) >= uintptr_t(-max_err_no); }

inline bool is_err_or_null(const void *p) { return !p || is_err(p); }
