/** @file
  CMOS_STATIC_ASSERT: a compile-time check in C99 and C++ alike.
**/
#ifndef CMOS_STATIC_ASSERT_H_
#define CMOS_STATIC_ASSERT_H_

#if defined (__cplusplus) && __cplusplus >= 201103L
#define CMOS_STATIC_ASSERT(Expression, Message)  static_assert (Expression, Message)
#else
// C99 has no _Static_assert: a negative array size stops the build instead.
#define CMOS_STATIC_ASSERT_JOIN2(A, B)  A##B
#define CMOS_STATIC_ASSERT_JOIN(A, B)   CMOS_STATIC_ASSERT_JOIN2 (A, B)
#define CMOS_STATIC_ASSERT(Expression, Message) \
  typedef char CMOS_STATIC_ASSERT_JOIN (CmosStaticAssert, __LINE__)[(Expression) ? 1 : -1]
#endif

#endif
