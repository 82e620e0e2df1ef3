/*
 * Expands one API table row, whose parameters are (type, name) pairs, into a parameter list, a
 * list of argument names or a run of struct members. OVRA_PP_NARG counts the pairs, and
 * OVRA_PP_CAT pastes that count onto OVRA_PP_FE_ to pick the unrolled macro of that length. That
 * macro applies a per-pair macro M to each pair and puts the separator S() between items. The
 * per-pair macros take a pair apart by writing it right after a function-like macro name, so the
 * pair's parentheses become that macro's call. ovra_extra.h uses OVRA_API_PARAM_LIST,
 * OVRA_API_MEMBERS and OVRA_API_RET_ kinds to declare each function and its _params struct.
 */
#ifndef OVRA_EXTRA_API_PP_H_
#define OVRA_EXTRA_API_PP_H_
// Preprocessor helpers that expand one API table row into declarations,
// argument lists and struct members. A row lists its parameters as
// (type, name) pairs; up to 64 parameters are supported.

#define OVRA_PP_CAT(a, b) OVRA_PP_CAT_(a, b)
// The paste goes through a second macro so that its arguments, such as an OVRA_PP_NARG(...) call,
// are expanded first. Pasting directly would give the token OVRA_PP_FE_OVRA_PP_NARG.
#define OVRA_PP_CAT_(a, b) a##b
// A separator is passed as a macro name and only called as S() inside OVRA_PP_FE_n. A bare comma
// passed as an argument would split the argument list.
#define OVRA_PP_COMMA() ,
// Empty separator for struct members, which end in their own semicolons.
#define OVRA_PP_EMPTY()

// Number of arguments, 1 to 64.
#define OVRA_PP_NARG(...) OVRA_PP_NARG_(__VA_ARGS__, 64, 63, 62, 61, 60, 59, 58, 57, 56, 55, 54, 53, 52, 51, 50, 49, 48, 47, 46, 45, 44, 43, 42, 41, 40, 39, 38, 37, 36, 35, 34, 33, 32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
// The row's arguments push the count list to the right, so n lands on their count. With three
// pairs, slots _1 to _3 hold the pairs, _4 holds 64, and slot 65 (n) holds 3. More than 64
// arguments put a pair in n, and the paste then names no OVRA_PP_FE_ macro.
#define OVRA_PP_NARG_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, _18, _19, _20, _21, _22, _23, _24, _25, _26, _27, _28, _29, _30, _31, _32, _33, _34, _35, _36, _37, _38, _39, _40, _41, _42, _43, _44, _45, _46, _47, _48, _49, _50, _51, _52, _53, _54, _55, _56, _57, _58, _59, _60, _61, _62, _63, _64, n, ...) n

// OVRA_PP_FOREACH(M, d, S, x1, ..., xn) gives M(d, x1) S() M(d, x2) ... S() M(d, xn).
#define OVRA_PP_FOREACH(M, d, S, ...) OVRA_PP_CAT(OVRA_PP_FE_, OVRA_PP_NARG(__VA_ARGS__))(M, d, S, __VA_ARGS__)
// Last item, with no separator after it, so the expansion never ends in a stray comma.
#define OVRA_PP_FE_1(M, d, S, x) M(d, x)
// Each OVRA_PP_FE_n emits one item and a separator, then passes the rest to OVRA_PP_FE_(n-1). This
// needs exactly n items, which OVRA_PP_NARG supplies.
#define OVRA_PP_FE_2(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_1(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_3(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_2(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_4(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_3(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_5(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_4(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_6(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_5(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_7(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_6(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_8(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_7(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_9(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_8(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_10(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_9(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_11(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_10(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_12(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_11(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_13(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_12(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_14(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_13(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_15(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_14(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_16(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_15(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_17(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_16(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_18(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_17(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_19(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_18(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_20(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_19(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_21(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_20(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_22(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_21(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_23(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_22(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_24(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_23(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_25(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_24(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_26(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_25(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_27(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_26(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_28(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_27(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_29(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_28(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_30(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_29(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_31(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_30(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_32(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_31(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_33(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_32(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_34(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_33(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_35(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_34(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_36(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_35(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_37(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_36(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_38(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_37(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_39(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_38(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_40(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_39(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_41(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_40(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_42(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_41(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_43(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_42(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_44(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_43(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_45(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_44(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_46(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_45(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_47(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_46(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_48(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_47(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_49(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_48(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_50(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_49(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_51(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_50(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_52(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_51(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_53(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_52(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_54(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_53(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_55(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_54(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_56(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_55(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_57(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_56(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_58(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_57(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_59(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_58(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_60(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_59(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_61(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_60(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_62(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_61(M, d, S, __VA_ARGS__)
#define OVRA_PP_FE_63(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_62(M, d, S, __VA_ARGS__)
// The upper limit. Going above 64 parameters needs more OVRA_PP_FE_ macros and a longer count list
// in OVRA_PP_NARG.
#define OVRA_PP_FE_64(M, d, S, x, ...) M(d, x) S() OVRA_PP_FE_63(M, d, S, __VA_ARGS__)

// Per-parameter pieces; p is a (type, name) pair.
#define OVRA_PP_PARAM_DECL(d, p) OVRA_PP_PARAM_DECL_ p
// With p = (float*, y), this becomes OVRA_PP_PARAM_DECL_(float*, y) and then float* y. The d
// argument is ignored, and callers pass ~ for it.
#define OVRA_PP_PARAM_DECL_(type, name) type name
#define OVRA_PP_PARAM_NAME(d, p) OVRA_PP_PARAM_NAME_ p
#define OVRA_PP_PARAM_NAME_(type, name) name
// Reuses the declaration form and adds a semicolon, so (int, n) becomes the member int n; and
// members keep parameter order.
#define OVRA_PP_PARAM_MEMBER(d, p) OVRA_PP_PARAM_DECL_ p;

// Return kinds of the API table.
#define OVRA_API_RET_STATUS ovraStatus_t
// A row's return kind is pasted onto OVRA_API_RET_, so STATUS gives ovraStatus_t and VOID gives
// void.
#define OVRA_API_RET_BOOL bool
#define OVRA_API_RET_VOID void

// Expansions shared by the public header and the library.
#define OVRA_API_PARAM_LIST(...) OVRA_PP_FOREACH(OVRA_PP_PARAM_DECL, ~, OVRA_PP_COMMA, __VA_ARGS__)
// Only the names, comma-separated. For example, (float*, y), (int, n) gives y, n.
#define OVRA_API_ARG_NAMES(...) OVRA_PP_FOREACH(OVRA_PP_PARAM_NAME, ~, OVRA_PP_COMMA, __VA_ARGS__)
#define OVRA_API_MEMBERS(...) OVRA_PP_FOREACH(OVRA_PP_PARAM_MEMBER, ~, OVRA_PP_EMPTY, __VA_ARGS__)

#endif  // OVRA_EXTRA_API_PP_H_
