// Modules/_ffiprobe/layouts.h: the one table of reference structures. Each row is
//   X(name, kind, pack, members)
// with kind `struct` or `union`, pack 0 (the compiler's natural packing) or 1, 2, 4, 8, and the
// members in order, written as
//   M(type, name)         a plain member, stored into as a field
//   B(type, name, width)  a bit field of that declared type
//   H(type, name)         a member that only holds others (a nested record), not stored into
//   S(path)               a store-only field reached through a holder, e.g. S(a.x)
// The includer defines X, M, B, H and S; the same rows give the declarations and the code that
// stores into every field. Rows are tried in table order.
#pragma once

// The families of bit-field records over one declared type T of N bits.
#define KV_LAYOUT_331(T) B(T, a, 3) B(T, b, 3) B(T, c, 1)
// The three widths add up to exactly one unit of T: 1 + (N - 2) + 1 = N. With int8_t and 8 that
// puts a in bit 0, b in bits 1 to 6 and c in bit 7, one byte in all. N is passed beside T and must
// be that type's width in bits: a smaller N leaves the top of the unit unused, and N = 2 would
// give b a width of zero, which C++ refuses for a named bit field.
#define KV_LAYOUT_1X1(T, N) B(T, a, 1) B(T, b, N - 2) B(T, c, 1)
// The plain member b ends the run of bit fields, so c cannot join a in the first unit. The record
// takes three units of T: a alone, b whole, then c and d together in N - 1 bits with the top bit
// left over. For int8_t that is 3 bytes, with c in bits 0 to 5 and d in bit 6 of the last one.
#define KV_LAYOUT_1NX1(T, N) B(T, a, 1) M(T, b) B(T, c, N - 2) B(T, d, 1)
// Tests the rule against straddling: 3 + (N - 2) is one bit more than a unit, so b starts a new
// one, and c does not fit beside b either. For int8_t the widths are 3, 6 and 6, which makes 3
// bytes, although the 15 bits would fit in 2 if fields could cross a unit boundary.
#define KV_LAYOUT_3XX(T, N) B(T, a, 3) B(T, b, N - 2) B(T, c, N - 2)

// As a struct with natural packing, x is at offset 0, y at 4 and z at 6 after one byte of padding,
// 8 bytes in all; as a union everything starts at 0 and the size is 4. The Nested row reaches
// these members by name through its S entries, so renaming one here means changing that row too.
#define KV_LAYOUT_SIMPLE M(int32_t, x) M(int8_t, y) M(int16_t, z)
// One signed and one unsigned member of each width. As a struct, i32 needs two bytes of padding
// after u16 and lands at offset 8, i64 at 16 and u64 at 24, for 32 bytes; as a union the size is
// 8, and a store into i8 changes just the first byte.
#define KV_LAYOUT_MANY                                                                          \
    M(int8_t, i8) M(uint8_t, u8) M(int16_t, i16) M(uint16_t, u16) M(int32_t, i32) M(uint32_t, u32) \
        M(int64_t, i64) M(uint64_t, u64)
#define KV_LAYOUT_INTBITS                                                                       \
    B(int32_t, A, 1) B(int32_t, B, 2) B(int32_t, C, 3) B(int32_t, D, 4) B(int32_t, E, 5)         \
        B(int32_t, F, 6) B(int32_t, G, 7) B(int32_t, H, 8) B(int32_t, I, 9)
// The change from 32-bit to 16-bit fields starts a new unit at offset 8, even though the second
// 32-bit unit has 15 bits free. M to Q fill 15 bits there, R no longer fits and moves to offset 10
// with S, so the record is 12 bytes. The names, widths and order are those of bits_struct in
// records.cpp; keep the two in step.
#define KV_LAYOUT_BITS                                                                          \
    KV_LAYOUT_INTBITS B(int16_t, M, 1) B(int16_t, N, 2) B(int16_t, O, 3) B(int16_t, P, 4)        \
        B(int16_t, Q, 5) B(int16_t, R, 6) B(int16_t, S, 7)
// Eight one-bit fields that fill one byte exactly. The rows that add the uint16_t fields b and c
// after them get a new unit for the changed type size; under pack 1 it sits at offset 1, and 4 +
// 12 bits fill it, giving 3 bytes whether the flags are direct members or sit in a nested record.
#define KV_LAYOUT_EIGHT_FLAGS                                                                   \
    B(uint8_t, a0, 1) B(uint8_t, a1, 1) B(uint8_t, a2, 1) B(uint8_t, a3, 1) B(uint8_t, a4, 1)    \
        B(uint8_t, a5, 1) B(uint8_t, a6, 1) B(uint8_t, a7, 1)

// A record used as a holder must have an earlier row, since its type has to be complete when the
// holder member is declared: SimpleStruct and SimpleUnion come before Nested. Names must be
// unique, as each becomes a type. The Packed rows differ in pack alone: b lands at offset 1, 2, 4
// and 8, giving sizes 9, 10, 12 and 16. In MSStraddlingExample, 9 + 7 bits share a unit while 30
// and 18 each need their own, 12 bytes in all. The table is one logical line, so a // comment
// inside it would swallow the rows after it.
#define KV_LAYOUT_CASES(X)                                                                      \
    X(SingleInt, struct, 0, M(int32_t, a))                                                      \
    X(SingleInt_Union, union, 0, M(int32_t, a))                                                 \
    X(SingleU32, struct, 0, M(uint32_t, a))                                                     \
    X(SimpleStruct, struct, 0, KV_LAYOUT_SIMPLE)                                                \
    X(SimpleUnion, union, 0, KV_LAYOUT_SIMPLE)                                                  \
    X(ManyTypes, struct, 0, KV_LAYOUT_MANY)                                                     \
    X(ManyTypesU, union, 0, KV_LAYOUT_MANY)                                                     \
    X(Nested, struct, 0,                                                                        \
      H(SimpleStruct, a) H(SimpleUnion, b) H(SimpleStruct, c) S(a.x) S(a.y) S(a.z) S(b.x)        \
          S(b.y) S(b.z) S(c.x) S(c.y) S(c.z))                                                    \
    X(Packed1, struct, 1, M(int8_t, a) M(int64_t, b))                                           \
    X(Packed2, struct, 2, M(int8_t, a) M(int64_t, b))                                           \
    X(Packed3, struct, 4, M(int8_t, a) M(int64_t, b))                                           \
    X(Packed4, struct, 8, M(int8_t, a) M(int64_t, b))                                           \
    X(X86_32EdgeCase, struct, 0, M(int32_t, a) M(int64_t, b) M(int32_t, c))                     \
    X(MSBitFieldExample, struct, 0, B(uint32_t, a, 4) B(uint32_t, b, 5) B(uint32_t, c, 7))       \
    X(MSStraddlingExample, struct, 0,                                                           \
      B(uint32_t, a, 9) B(uint32_t, b, 7) B(uint32_t, c, 30) B(uint32_t, d, 18))                  \
    X(IntBits, struct, 0, KV_LAYOUT_INTBITS)                                                    \
    X(Bits, struct, 0, KV_LAYOUT_BITS)                                                          \
    X(IntBits_MSVC, struct, 0, KV_LAYOUT_INTBITS)                                               \
    X(Bits_MSVC, struct, 0, KV_LAYOUT_BITS)                                                     \
    X(I64Bits, struct, 0, KV_LAYOUT_1X1(int64_t, 64))                                           \
    X(U64Bits, struct, 0, KV_LAYOUT_1X1(uint64_t, 64))                                          \
    X(Struct331_8, struct, 0, KV_LAYOUT_331(int8_t))                                            \
    X(Struct1x1_8, struct, 0, KV_LAYOUT_1X1(int8_t, 8))                                         \
    X(Struct1nx1_8, struct, 0, KV_LAYOUT_1NX1(int8_t, 8))                                       \
    X(Struct3xx_8, struct, 0, KV_LAYOUT_3XX(int8_t, 8))                                         \
    X(Struct331_u8, struct, 0, KV_LAYOUT_331(uint8_t))                                          \
    X(Struct1x1_u8, struct, 0, KV_LAYOUT_1X1(uint8_t, 8))                                       \
    X(Struct1nx1_u8, struct, 0, KV_LAYOUT_1NX1(uint8_t, 8))                                     \
    X(Struct3xx_u8, struct, 0, KV_LAYOUT_3XX(uint8_t, 8))                                       \
    X(Struct331_16, struct, 0, KV_LAYOUT_331(int16_t))                                          \
    X(Struct1x1_16, struct, 0, KV_LAYOUT_1X1(int16_t, 16))                                      \
    X(Struct1nx1_16, struct, 0, KV_LAYOUT_1NX1(int16_t, 16))                                    \
    X(Struct3xx_16, struct, 0, KV_LAYOUT_3XX(int16_t, 16))                                      \
    X(Struct331_u16, struct, 0, KV_LAYOUT_331(uint16_t))                                        \
    X(Struct1x1_u16, struct, 0, KV_LAYOUT_1X1(uint16_t, 16))                                    \
    X(Struct1nx1_u16, struct, 0, KV_LAYOUT_1NX1(uint16_t, 16))                                  \
    X(Struct3xx_u16, struct, 0, KV_LAYOUT_3XX(uint16_t, 16))                                    \
    X(Struct331_32, struct, 0, KV_LAYOUT_331(int32_t))                                          \
    X(Struct1x1_32, struct, 0, KV_LAYOUT_1X1(int32_t, 32))                                      \
    X(Struct1nx1_32, struct, 0, KV_LAYOUT_1NX1(int32_t, 32))                                    \
    X(Struct3xx_32, struct, 0, KV_LAYOUT_3XX(int32_t, 32))                                      \
    X(Struct331_u32, struct, 0, KV_LAYOUT_331(uint32_t))                                        \
    X(Struct1x1_u32, struct, 0, KV_LAYOUT_1X1(uint32_t, 32))                                    \
    X(Struct1nx1_u32, struct, 0, KV_LAYOUT_1NX1(uint32_t, 32))                                  \
    X(Struct3xx_u32, struct, 0, KV_LAYOUT_3XX(uint32_t, 32))                                    \
    X(Struct331_64, struct, 0, KV_LAYOUT_331(int64_t))                                          \
    X(Struct1x1_64, struct, 0, KV_LAYOUT_1X1(int64_t, 64))                                      \
    X(Struct1nx1_64, struct, 0, KV_LAYOUT_1NX1(int64_t, 64))                                    \
    X(Struct3xx_64, struct, 0, KV_LAYOUT_3XX(int64_t, 64))                                      \
    X(Struct331_u64, struct, 0, KV_LAYOUT_331(uint64_t))                                        \
    X(Struct1x1_u64, struct, 0, KV_LAYOUT_1X1(uint64_t, 64))                                    \
    X(Struct1nx1_u64, struct, 0, KV_LAYOUT_1NX1(uint64_t, 64))                                  \
    X(Struct3xx_u64, struct, 0, KV_LAYOUT_3XX(uint64_t, 64))                                    \
    X(Mixed1, struct, 0, B(uint8_t, a, 4) B(uint32_t, b, 4))                                    \
    X(Mixed2, struct, 0, B(int32_t, a, 4) B(int32_t, b, 32))                                    \
    X(Mixed3, struct, 0, B(uint8_t, a, 4) B(uint8_t, b, 4))                                     \
    X(Mixed4, struct, 0,                                                                        \
      B(int16_t, a, 4) B(int16_t, b, 4) B(int32_t, c, 24) B(int16_t, d, 4) B(int16_t, e, 4)      \
          B(int32_t, f, 24))                                                                     \
    X(Mixed5, struct, 0, B(uint32_t, a, 1) B(uint16_t, b, 16))                                  \
    X(Mixed6, struct, 0, B(uint64_t, a, 1) B(uint32_t, b, 32))                                  \
    X(Mixed7, struct, 0, M(uint32_t, a) B(uint32_t, b, 20) B(uint64_t, c, 24))                  \
    X(Mixed8_a, struct, 0, B(uint32_t, a, 32) B(uint32_t, b, 32) B(uint64_t, c, 1))             \
    X(Mixed8_b, struct, 0, M(uint32_t, a) M(uint32_t, b) B(uint64_t, c, 1))                     \
    X(Mixed9, struct, 0, M(uint8_t, a) B(uint32_t, b, 1))                                       \
    X(Mixed10, struct, 0, B(uint32_t, a, 1) B(uint64_t, b, 1))                                  \
    X(Example_gh_95496, struct, 0, B(int32_t, a, 1) B(int64_t, b, 1))                           \
    X(Example_gh_84039_bad, struct, 1, KV_LAYOUT_EIGHT_FLAGS B(uint16_t, b, 4) B(uint16_t, c, 12)) \
    X(Example_gh_84039_good_a, struct, 1, KV_LAYOUT_EIGHT_FLAGS)                                \
    X(Example_gh_84039_good, struct, 1,                                                         \
      H(Example_gh_84039_good_a, f) S(f.a0) S(f.a1) S(f.a2) S(f.a3) S(f.a4) S(f.a5) S(f.a6)      \
          S(f.a7) B(uint16_t, b, 4) B(uint16_t, c, 12))                                          \
    X(Example_gh_73939, struct, 1,                                                              \
      M(uint16_t, a) B(uint16_t, b, 9) B(uint16_t, c, 1) B(uint16_t, d, 1) B(uint16_t, e, 1)     \
          B(uint16_t, f, 1) B(uint16_t, g, 3) B(uint32_t, h, 10) B(uint32_t, i, 20)               \
              B(uint32_t, j, 2))                                                                 \
    X(Example_gh_86098, struct, 0, B(uint8_t, a, 8) B(uint8_t, b, 8) B(uint32_t, c, 16))        \
    X(Example_gh_86098_pack, struct, 1, B(uint8_t, a, 8) B(uint8_t, b, 8) B(uint32_t, c, 16))   \
    X(AnonBitfields, struct, 0, B(uint8_t, a, 4) B(uint8_t, b, 4) M(int8_t, c))
