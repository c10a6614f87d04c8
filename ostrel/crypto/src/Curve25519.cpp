/*
 * Computes Ed25519 signatures and X25519 shared secrets with its own field, point and scalar
 * arithmetic, taking SHA-512, wiping and a comparison from libcrypto. Signing and both public key
 * derivations multiply the base point through a table that is built on first use and then only
 * read. Verification rebuilds R from S and the negated public key and compares encodings, while
 * the shared secret comes from a Montgomery ladder. Paths that handle secret scalars select by
 * masks instead of branches; Slide, DoubleScalarMultVartime and ScIsCanonical branch on their
 * input and are for public values.
 */
#include "ostrel/crypto/Curve25519.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstdint>
#include <cstring>

#include "ostrel/crypto/InvalidArgument.h"
#include "ostrel/crypto/OpenSSLUtils.h"
#include "ostrel/util/Exception.h"
#include "ostrel/util/RandomSource.h"

// SHA-512 through its low-level functions: no context to fetch or allocate per signature.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace ostrel {
namespace crypto {
namespace {

// ---- GF(2^255 - 19): five unsigned 51-bit limbs, products in 128 bits ----

using u64 = std::uint64_t;
using u128 = unsigned __int128;
constexpr u64 MASK51 = (u64{1} << 51) - 1;

// The value is the sum of v[i] * 2^(51 i). Limbs may exceed 51 bits between operations, so one
// number has several forms and two elements must not be compared limb by limb; FeToBytes gives the
// unique form.
struct Fe {
  u64 v[5];
};

u64 Load64(const unsigned char* s) {
  u64 r = 0;
  for (int i = 7; i >= 0; --i) r = (r << 8) | s[i];
  return r;
}

void Store64(unsigned char* s, u64 v) {
  for (int i = 0; i < 8; ++i) s[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Bit 255 is ignored: in point encodings it is the sign of x.
Fe FeFromBytes(const unsigned char* s) {
  // The limbs start at bits 0, 51, 102, 153 and 204. Bit 51 is bit 3 of byte 6, hence the load at
  // s + 6 shifted by 3. The last load starts at byte 24, so nothing past byte 31 is read.
  return Fe{{Load64(s) & MASK51, (Load64(s + 6) >> 3) & MASK51, (Load64(s + 12) >> 6) & MASK51,
             (Load64(s + 19) >> 1) & MASK51, (Load64(s + 24) >> 12) & MASK51}};
}

Fe FeConst(u64 small) { return Fe{{small, 0, 0, 0, 0}}; }

// Moves the bits of limbs 0 to 3 above 2^51 into the next limb.
void FeCarryChain(Fe& h) {
  for (int i = 0; i < 4; ++i) {
    h.v[i + 1] += h.v[i] >> 51;
    h.v[i] &= MASK51;
  }
}

// Limbs back below 2^51 (plus a small carry into limb 0).
void FeCarry(Fe& h) {
  FeCarryChain(h);
  // What leaves limb 4 counts multiples of 2^255, and 2^255 is 19 modulo p, so it returns to limb
  // 0 times 19.
  const u64 c = h.v[4] >> 51;
  h.v[4] &= MASK51;
  h.v[0] += c * 19;
}

// The canonical encoding (fully reduced below p).
void FeToBytes(unsigned char* s, Fe h) {
  // The first pass can leave limb 0 at 2^51 or slightly more, because the wrapped carry lands
  // there last; the second pass settles it.
  FeCarry(h);
  FeCarry(h);
  // q = 1 exactly when h >= p.
  u64 q = (h.v[0] + 19) >> 51;
  q = (h.v[1] + q) >> 51;
  q = (h.v[2] + q) >> 51;
  q = (h.v[3] + q) >> 51;
  q = (h.v[4] + q) >> 51;
  // Adding 19 and dropping bit 255 subtracts p. For h = p, limb 0 is 2^51 - 19 and the others are
  // 2^51 - 1, so q is 1, limb 0 becomes 2^51, and the carry runs through and leaves zero in the
  // five limbs.
  h.v[0] += 19 * q;
  FeCarryChain(h);
  h.v[4] &= MASK51;
  Store64(s, h.v[0] | (h.v[1] << 51));
  Store64(s + 8, (h.v[1] >> 13) | (h.v[2] << 38));
  Store64(s + 16, (h.v[2] >> 26) | (h.v[3] << 25));
  Store64(s + 24, (h.v[3] >> 39) | (h.v[4] << 12));
}

// Not carried: every sum here has at most three carried terms, so its limbs stay below 2^53,
// which products take and FeSub's bias covers.
Fe FeAdd(const Fe& a, const Fe& b) {
  Fe h;
  for (int i = 0; i < 5; ++i) h.v[i] = a.v[i] + b.v[i];
  return h;
}

// a + 4p - b, so no limb goes below zero for inputs below 2^53.
Fe FeSub(const Fe& a, const Fe& b) {
  Fe h;
  // The two constants are the limbs of 4p: 4 * (2^51 - 19) for limb 0 and 4 * (2^51 - 1) for the
  // rest. Adding a multiple of p leaves the value unchanged modulo p.
  h.v[0] = a.v[0] + 0x1FFFFFFFFFFFB4 - b.v[0];
  for (int i = 1; i < 5; ++i) h.v[i] = a.v[i] + 0x1FFFFFFFFFFFFC - b.v[i];
  FeCarry(h);
  return h;
}

Fe FeNeg(const Fe& a) { return FeSub(FeConst(0), a); }

// Brings five wide columns back to 51-bit limbs. With factors below 2^53 the top column stays
// under 2^109, so c is below about 2^58 and c * 19 still fits 64 bits. Limb 1 may end slightly
// above 2^51, which the callers' bounds allow for.
Fe FeReduce128(u128 r0, u128 r1, u128 r2, u128 r3, u128 r4) {
  Fe h;
  r1 += static_cast<u64>(r0 >> 51);
  h.v[0] = static_cast<u64>(r0) & MASK51;
  r2 += static_cast<u64>(r1 >> 51);
  h.v[1] = static_cast<u64>(r1) & MASK51;
  r3 += static_cast<u64>(r2 >> 51);
  h.v[2] = static_cast<u64>(r2) & MASK51;
  r4 += static_cast<u64>(r3 >> 51);
  h.v[3] = static_cast<u64>(r3) & MASK51;
  const u64 c = static_cast<u64>(r4 >> 51);
  h.v[4] = static_cast<u64>(r4) & MASK51;
  h.v[0] += c * 19;
  h.v[1] += h.v[0] >> 51;
  h.v[0] &= MASK51;
  return h;
}

// Schoolbook product. Limbs i and j meet at 2^(51 (i + j)); from i + j = 5 on the term wraps
// around with a factor of 19, so x[1] * y[4] goes into r0 times 19. Limbs below 2^53 keep b * 19
// within 64 bits.
Fe FeMul(const Fe& a, const Fe& b) {
  const u64 b1 = b.v[1] * 19, b2 = b.v[2] * 19, b3 = b.v[3] * 19, b4 = b.v[4] * 19;
  const u64* x = a.v;
  const u64* y = b.v;
  const u128 r0 =
      (u128)x[0] * y[0] + (u128)x[1] * b4 + (u128)x[2] * b3 + (u128)x[3] * b2 + (u128)x[4] * b1;
  const u128 r1 =
      (u128)x[0] * y[1] + (u128)x[1] * y[0] + (u128)x[2] * b4 + (u128)x[3] * b3 + (u128)x[4] * b2;
  const u128 r2 =
      (u128)x[0] * y[2] + (u128)x[1] * y[1] + (u128)x[2] * y[0] + (u128)x[3] * b4 + (u128)x[4] * b3;
  const u128 r3 = (u128)x[0] * y[3] + (u128)x[1] * y[2] + (u128)x[2] * y[1] + (u128)x[3] * y[0] +
                  (u128)x[4] * b4;
  const u128 r4 = (u128)x[0] * y[4] + (u128)x[1] * y[3] + (u128)x[2] * y[2] + (u128)x[3] * y[1] +
                  (u128)x[4] * y[0];
  return FeReduce128(r0, r1, r2, r3, r4);
}

// The same columns as FeMul(a, a), with equal cross terms merged by doubling: 15 wide
// multiplications instead of 25. The factor 38 is that doubling together with the wrap factor 19.
Fe FeSq(const Fe& a) {
  const u64* x = a.v;
  const u64 d0 = x[0] * 2, d1 = x[1] * 2, d3_19 = x[3] * 38, d4_19 = x[4] * 38;
  const u64 x3_19 = x[3] * 19, x4_19 = x[4] * 19;
  const u128 r0 = (u128)x[0] * x[0] + (u128)x[1] * d4_19 + (u128)x[2] * d3_19;
  const u128 r1 = (u128)d0 * x[1] + (u128)x[2] * d4_19 + (u128)x[3] * x3_19;
  const u128 r2 = (u128)d0 * x[2] + (u128)x[1] * x[1] + (u128)x[3] * d4_19;
  const u128 r3 = (u128)d0 * x[3] + (u128)d1 * x[2] + (u128)x[4] * x4_19;
  const u128 r4 = (u128)d0 * x[4] + (u128)d1 * x[3] + (u128)x[2] * x[2];
  return FeReduce128(r0, r1, r2, r3, r4);
}

Fe FeSqN(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = FeSq(a);
  return a;
}

Fe FeMulSmall(const Fe& a, u64 small) {
  return FeReduce128((u128)a.v[0] * small, (u128)a.v[1] * small, (u128)a.v[2] * small,
                     (u128)a.v[3] * small, (u128)a.v[4] * small);
}

// z^(2^250 - 1), and z^11 on the side: the common start of inversion and square roots.
Fe FePow2_250_1(const Fe& z, Fe* z11) {
  // A name such as z10_0 stands for z^(2^10 - 2^0). The chain begins with 2 * 11 + 9 = 31 = 2^5 -
  // 1, and then 31 * 32 + 31 = 1023 = 2^10 - 1; each later step joins two such runs of one bits.
  const Fe z2 = FeSq(z);
  const Fe z9 = FeMul(FeSqN(z2, 2), z);
  *z11 = FeMul(z9, z2);
  const Fe z5_0 = FeMul(FeSq(*z11), z9);
  const Fe z10_0 = FeMul(FeSqN(z5_0, 5), z5_0);
  const Fe z20_0 = FeMul(FeSqN(z10_0, 10), z10_0);
  const Fe z40_0 = FeMul(FeSqN(z20_0, 20), z20_0);
  const Fe z50_0 = FeMul(FeSqN(z40_0, 10), z10_0);
  const Fe z100_0 = FeMul(FeSqN(z50_0, 50), z50_0);
  const Fe z200_0 = FeMul(FeSqN(z100_0, 100), z100_0);
  return FeMul(FeSqN(z200_0, 50), z50_0);
}

// z^(p - 2) = 1 / z (0 for 0).
Fe FeInvert(const Fe& z) {
  Fe z11;
  // Five squarings and z^11 give the exponent (2^250 - 1) * 32 + 11 = 2^255 - 21, which is p - 2.
  return FeMul(FeSqN(FePow2_250_1(z, &z11), 5), z11);
}

// z^((p - 5) / 8).
Fe FePow22523(const Fe& z) {
  Fe z11;
  // The exponent is (2^250 - 1) * 4 + 1 = 2^252 - 3, which equals (p - 5) / 8.
  return FeMul(FeSqN(FePow2_250_1(z, &z11), 2), z);
}

// Goes through the canonical encoding because zero may be held as p or another multiple of it. The
// bytes are joined without an early exit.
bool FeIsZero(const Fe& a) {
  unsigned char s[32];
  FeToBytes(s, a);
  unsigned char any = 0;
  for (unsigned char c : s) any |= c;
  return any == 0;
}

// The sign of a field element is the lowest bit of its canonical encoding, as RFC 8032 defines it.
int FeIsNegative(const Fe& a) {
  unsigned char s[32];
  FeToBytes(s, a);
  return s[0] & 1;
}

// Constant-time: f = g when b is 1, unchanged when 0.
void FeCMove(Fe& f, const Fe& g, u64 b) {
  // b must be 0 or 1: 0 - 1 wraps to a mask of ones and 0 - 0 leaves zero. Any other value would
  // mix the two numbers.
  const u64 mask = 0 - b;
  for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

void FeCSwap(Fe& f, Fe& g, u64 b) {
  const u64 mask = 0 - b;
  for (int i = 0; i < 5; ++i) {
    const u64 x = mask & (f.v[i] ^ g.v[i]);
    f.v[i] ^= x;
    g.v[i] ^= x;
  }
}

// ---- The twisted Edwards curve -x^2 + y^2 = 1 + d x^2 y^2 ----

struct GeP2 {  // (X : Y : Z)
  Fe X, Y, Z;
};
struct GeP3 {  // extended: x = X/Z, y = Y/Z, x y = T/Z
  Fe X, Y, Z, T;
};
// What Dbl and the additions return. ToP2 turns it into a point for the next doubling with three
// multiplications, ToP3 into one for an addition with four.
struct GeP1P1 {  // completed: ((X : Z), (Y : T))
  Fe X, Y, Z, T;
};
struct GePrecomp {  // affine (y + x, y - x, 2 d x y)
  Fe yplusx, yminusx, xy2d;
};
// The second operand of AddCached, with its sums and 2 d T computed ahead so that repeated
// additions of the same point are cheaper.
struct GeCached {
  Fe YplusX, YminusX, Z, T2d;
};

struct CurveConstants {
  Fe d, d2, sqrtm1;
  GeP3 base;
  GePrecomp baseTable[32][8];  // group i: j 256^i B for j = 1 to 8
  GePrecomp baseOdd[8];        // B, 3B, ..., 15B
};

const CurveConstants& Constants();

GeP3 GeIdentity() { return GeP3{FeConst(0), FeConst(1), FeConst(1), FeConst(0)}; }

GePrecomp PrecompIdentity() { return GePrecomp{FeConst(1), FeConst(1), FeConst(0)}; }

GeP2 ToP2(const GeP1P1& p) { return GeP2{FeMul(p.X, p.T), FeMul(p.Y, p.Z), FeMul(p.Z, p.T)}; }

GeP3 ToP3(const GeP1P1& p) {
  return GeP3{FeMul(p.X, p.T), FeMul(p.Y, p.Z), FeMul(p.Z, p.T), FeMul(p.X, p.Y)};
}

GeCached ToCached(const GeP3& p, const Fe& d2) {
  return GeCached{FeAdd(p.Y, p.X), FeSub(p.Y, p.X), p.Z, FeMul(p.T, d2)};
}

GeP1P1 Dbl(const GeP2& p) {
  GeP1P1 r;
  r.X = FeSq(p.X);
  // r.X and r.Z hold X^2 and Y^2 for now. The lines below read them before overwriting them, so
  // their order must stay: r.Y takes the sum, r.Z the difference, and only then does r.X become (X
  // + Y)^2 - (X^2 + Y^2) = 2 X Y.
  r.Z = FeSq(p.Y);
  const Fe zz = FeSq(p.Z);
  r.T = FeAdd(zz, zz);
  const Fe t0 = FeSq(FeAdd(p.X, p.Y));
  r.Y = FeAdd(r.Z, r.X);
  r.Z = FeSub(r.Z, r.X);
  r.X = FeSub(t0, r.Y);
  r.T = FeSub(r.T, r.Z);
  return r;
}

GeP1P1 Dbl(const GeP3& p) { return Dbl(GeP2{p.X, p.Y, p.Z}); }

// p + q (sign 1) or p - q (sign -1), q cached.
GeP1P1 AddCached(const GeP3& p, const GeCached& q, int sign) {
  GeP1P1 r;
  // Negating a point negates x, which swaps y + x with y - x and flips the sign of 2 d x y. A
  // subtraction is therefore the same formula with the two factors exchanged and c taken with the
  // opposite sign.
  const Fe a = FeMul(FeAdd(p.Y, p.X), sign > 0 ? q.YplusX : q.YminusX);
  const Fe b = FeMul(FeSub(p.Y, p.X), sign > 0 ? q.YminusX : q.YplusX);
  const Fe c = FeMul(q.T2d, p.T);
  const Fe zz = FeMul(p.Z, q.Z);
  const Fe t0 = FeAdd(zz, zz);
  r.X = FeSub(a, b);
  r.Y = FeAdd(a, b);
  r.Z = sign > 0 ? FeAdd(t0, c) : FeSub(t0, c);
  r.T = sign > 0 ? FeSub(t0, c) : FeAdd(t0, c);
  return r;
}

// p + q (sign 1) or p - q (sign -1), q precomputed.
GeP1P1 AddPrecomp(const GeP3& p, const GePrecomp& q, int sign) {
  GeP1P1 r;
  const Fe a = FeMul(FeAdd(p.Y, p.X), sign > 0 ? q.yplusx : q.yminusx);
  const Fe b = FeMul(FeSub(p.Y, p.X), sign > 0 ? q.yminusx : q.yplusx);
  const Fe c = FeMul(q.xy2d, p.T);
  const Fe t0 = FeAdd(p.Z, p.Z);
  r.X = FeSub(a, b);
  r.Y = FeAdd(a, b);
  r.Z = sign > 0 ? FeAdd(t0, c) : FeSub(t0, c);
  r.T = sign > 0 ? FeSub(t0, c) : FeAdd(t0, c);
  return r;
}

void GeToBytes(unsigned char* s, const Fe& X, const Fe& Y, const Fe& Z) {
  const Fe recip = FeInvert(Z);
  const Fe x = FeMul(X, recip);
  FeToBytes(s, FeMul(Y, recip));
  // FeToBytes leaves bit 255 clear, so the XOR puts the sign of x there.
  s[31] ^= static_cast<unsigned char>(FeIsNegative(x) << 7);
}

GePrecomp PrecompOf(const GeP3& p, const Fe& d2) {
  const Fe recip = FeInvert(p.Z);
  const Fe x = FeMul(p.X, recip);
  const Fe y = FeMul(p.Y, recip);
  return GePrecomp{FeAdd(y, x), FeSub(y, x), FeMul(FeMul(x, y), d2)};
}

// Decodes a point (RFC 8032 5.1.3): false for y >= p, no square root, or x = 0 with the sign
// bit set. With negate, the result is the point's negation.
bool GeFromBytes(const CurveConstants& k, GeP3& h, const unsigned char* s, bool negate) {
  // y must be canonical: compare the 255-bit value with p = 2^255 - 19.
  unsigned char canonical[32];
  h.Y = FeFromBytes(s);
  FeToBytes(canonical, h.Y);
  unsigned char y[32];
  std::memcpy(y, s, 32);
  y[31] &= 0x7F;
  // An encoding of p itself, for example, would come back as 0 and is refused, so a point has one
  // accepted spelling of y.
  if (std::memcmp(canonical, y, 32) != 0) return false;
  h.Z = FeConst(1);
  const Fe yy = FeSq(h.Y);
  // The curve equation solved for x gives x^2 = u / v with u = y^2 - 1 and v = d y^2 + 1. The
  // candidate u v^3 (u v^7)^((p - 5) / 8) finds the root without a separate inversion.
  const Fe u = FeSub(yy, h.Z);
  const Fe v = FeAdd(FeMul(yy, k.d), h.Z);
  const Fe v3 = FeMul(FeSq(v), v);
  const Fe uv7 = FeMul(FeMul(FeSq(v3), v), u);
  h.X = FeMul(FeMul(FePow22523(uv7), v3), u);
  const Fe vxx = FeMul(FeSq(h.X), v);
  // v x^2 is either u, or -u, where multiplying by sqrt(-1) repairs the root, or something else,
  // in which case u / v has no square root and no point has this y.
  if (!FeIsZero(FeSub(vxx, u))) {
    if (!FeIsZero(FeAdd(vxx, u))) return false;
    h.X = FeMul(h.X, k.sqrtm1);
  }
  const int sign = s[31] >> 7;
  if (FeIsZero(h.X) && sign == 1) return false;
  // Flips x when its parity differs from the sign bit and negate is off, or when they agree and
  // negate is on. T has to wait until X is final.
  if ((FeIsNegative(h.X) == sign) == negate) h.X = FeNeg(h.X);
  h.T = FeMul(h.X, h.Y);
  return true;
}

// Constant-time: table entry |b| of a group (b in -8..8), negated for negative b.
GePrecomp Select(const GePrecomp (&group)[8], signed char b) {
  const u64 negative = static_cast<u64>(static_cast<unsigned char>(b) >> 7);
  // The mask doubles b only when it is negative: for b = -3 this is -3 - (-6) = 3.
  const unsigned char babs =
      static_cast<unsigned char>(b - ((-static_cast<int>(negative) & b) * 2));
  GePrecomp t = PrecompIdentity();
  for (int j = 0; j < 8; ++j) {
    // On a match the XOR is 0, and 0 - 1 wraps so that the top bit is 1; otherwise the difference
    // is small and the top bit is 0. The eight entries are read whatever b is, and b = 0 matches
    // none, which leaves the identity.
    const u64 equal = static_cast<u64>(((static_cast<unsigned>(babs ^ (j + 1))) - 1) >> 31);
    FeCMove(t.yplusx, group[j].yplusx, equal);
    FeCMove(t.yminusx, group[j].yminusx, equal);
    FeCMove(t.xy2d, group[j].xy2d, equal);
  }
  const GePrecomp minus{t.yminusx, t.yplusx, FeNeg(t.xy2d)};
  FeCMove(t.yplusx, minus.yplusx, negative);
  FeCMove(t.yminusx, minus.yminusx, negative);
  FeCMove(t.xy2d, minus.xy2d, negative);
  return t;
}

// [a]B in constant time for a scalar whose top bit is clear (a[31] <= 127).
GeP3 ScalarMultBase(const unsigned char* a) {
  const CurveConstants& k = Constants();
  signed char e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<signed char>(a[i] & 15);
    e[2 * i + 1] = static_cast<signed char>((a[i] >> 4) & 15);
  }
  // Digits in -8..7 (the last in -8..8).
  int carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<signed char>(e[i] + carry);
    // A digit of 8 or more becomes negative and carries one upward: 9 turns into 9 - 16 = -7 with
    // carry 1. The top nibble is at most 7, so e[63] reaches at most 8, which the table still
    // covers.
    carry = (e[i] + 8) >> 4;
    e[i] = static_cast<signed char>(e[i] - carry * 16);
  }
  e[63] = static_cast<signed char>(e[63] + carry);

  GeP3 h = GeIdentity();
  // Digit i weighs 16^i and group i / 2 holds multiples of 256^(i / 2) B, so odd digits are short
  // by a factor of 16. They are summed first, the four doublings supply that factor, and the even
  // digits follow.
  for (int i = 1; i < 64; i += 2) h = ToP3(AddPrecomp(h, Select(k.baseTable[i / 2], e[i]), 1));
  GeP2 s = ToP2(Dbl(h));
  s = ToP2(Dbl(s));
  s = ToP2(Dbl(s));
  h = ToP3(Dbl(s));
  for (int i = 0; i < 64; i += 2) h = ToP3(AddPrecomp(h, Select(k.baseTable[i / 2], e[i]), 1));
  return h;
}

// Signed sliding-window digits (odd, |digit| <= 15) of a 256-bit scalar.
void Slide(signed char* r, const unsigned char* a) {
  for (int i = 0; i < 256; ++i) r[i] = static_cast<signed char>(1 & (a[i >> 3] >> (i & 7)));
  for (int i = 0; i < 256; ++i) {
    if (!r[i]) continue;
    for (int b = 1; b <= 6 && i + b < 256; ++b) {
      if (!r[i + b]) continue;
      const int shifted = r[i + b] * (1 << b);
      if (r[i] + shifted <= 15) {
        r[i] = static_cast<signed char>(r[i] + shifted);
        r[i + b] = 0;
      } else if (r[i] - shifted >= -15) {
        // Bits that would push the digit above 15 are subtracted instead and carried upward. For
        // 31, the digit reaches 15 at bit 3; bit 4 makes it 15 - 16 = -1 and sets bit 5, as 31 =
        // 32 - 1. Scalars below L leave free bits at the top for that carry.
        r[i] = static_cast<signed char>(r[i] - shifted);
        for (int j = i + b; j < 256; ++j) {
          if (!r[j]) {
            r[j] = 1;
            break;
          }
          r[j] = 0;
        }
      } else {
        break;
      }
    }
  }
}

// [a]A + [b]B, variable time (public inputs only).
GeP2 DoubleScalarMultVartime(const unsigned char* a, const GeP3& A, const unsigned char* b) {
  const CurveConstants& k = Constants();
  signed char aslide[256], bslide[256];
  Slide(aslide, a);
  Slide(bslide, b);
  GeCached Ai[8];  // A, 3A, ..., 15A
  // Odd multiples suffice since nonzero digits are odd; digit 2n + 1 is found at index n, so 15
  // uses entry 7 and -3 uses entry 1 with sign -1.
  Ai[0] = ToCached(A, k.d2);
  const GeP3 A2 = ToP3(Dbl(A));
  for (int i = 1; i < 8; ++i) Ai[i] = ToCached(ToP3(AddCached(A2, Ai[i - 1], 1)), k.d2);

  GeP2 r{FeConst(0), FeConst(1), FeConst(1)};
  int i = 255;
  while (i >= 0 && !aslide[i] && !bslide[i]) --i;
  for (; i >= 0; --i) {
    // One doubling serves both scalars at each position. Leading positions where both digits are 0
    // were skipped, and if both scalars are 0 the identity comes back.
    GeP1P1 t = Dbl(r);
    if (aslide[i] > 0)
      t = AddCached(ToP3(t), Ai[aslide[i] / 2], 1);
    else if (aslide[i] < 0)
      t = AddCached(ToP3(t), Ai[-aslide[i] / 2], -1);
    if (bslide[i] > 0)
      t = AddPrecomp(ToP3(t), k.baseOdd[bslide[i] / 2], 1);
    else if (bslide[i] < 0)
      t = AddPrecomp(ToP3(t), k.baseOdd[-bslide[i] / 2], -1);
    r = ToP2(t);
  }
  return r;
}

// The constants are computed once from their definitions: d = -121665 / 121666,
// sqrt(-1) = 2^((p - 1) / 4), B = the point with y = 4/5 and even x.
Fe FePow(const Fe& base, const unsigned char* exponent) {
  Fe r = FeConst(1);
  for (int i = 255; i >= 0; --i) {
    r = FeSq(r);
    if ((exponent[i >> 3] >> (i & 7)) & 1) r = FeMul(r, base);
  }
  return r;
}

// Fills d, d2 and sqrtm1, which GeFromBytes and the additions need; base and the tables must
// follow afterwards, as they are computed with these.
CurveConstants* MakeConstants(CurveConstants* k) {
  k->d = FeMul(FeNeg(FeConst(121665)), FeInvert(FeConst(121666)));
  k->d2 = FeAdd(k->d, k->d);
  unsigned char quarter[32];  // (p - 1) / 4 = 2^253 - 5
  std::memset(quarter, 0xFF, 32);
  quarter[0] = 0xFB;
  quarter[31] = 0x1F;
  k->sqrtm1 = FePow(FeConst(2), quarter);
  return k;
}

const CurveConstants& Constants() {
  // C++ initializes a function-local static once even if several threads arrive together. The
  // object is never freed, so it stays usable during program shutdown.
  static CurveConstants* const constants = [] {
    CurveConstants* k = MakeConstants(new CurveConstants);
    unsigned char encoded[32];
    std::memset(encoded, 0x66, 32);
    encoded[0] = 0x58;
    GeFromBytes(*k, k->base, encoded, false);
    GeP3 groupBase = k->base;  // 256^i B
    for (int i = 0; i < 32; ++i) {
      GeP3 multiple = groupBase;
      const GeCached step = ToCached(groupBase, k->d2);
      for (int j = 0; j < 8; ++j) {
        k->baseTable[i][j] = PrecompOf(multiple, k->d2);
        // At j = 0 this adds a point to itself. The addition formulas of this curve cover that
        // case too, so no separate doubling is needed.
        multiple = ToP3(AddCached(multiple, step, 1));
      }
      for (int n = 0; n < 8; ++n) groupBase = ToP3(Dbl(groupBase));
    }
    const GeCached twoB = ToCached(ToP3(Dbl(k->base)), k->d2);
    GeP3 odd = k->base;
    for (int j = 0; j < 8; ++j) {
      k->baseOdd[j] = PrecompOf(odd, k->d2);
      odd = ToP3(AddCached(odd, twoB, 1));
    }
    return k;
  }();
  return *constants;
}

// ---- Scalars modulo L = 2^252 + 27742317777372353535851937790883648493 ----

constexpr std::int64_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};

// r = x mod L for a 64-digit radix-2^8 number whose digits may exceed 8 bits; constant time.
void ModL(unsigned char* r, std::int64_t x[64]) {
  // Clears the high digits from the top. 16 L is 2^256 plus a small rest, so subtracting 16 * x[i]
  // * L, shifted by i - 32 digits, cancels x[i] exactly. The inner loop covers the low bytes of L
  // and lets the carry spread; adding 128 rounds it, keeping digits near zero.
  for (int i = 63; i >= 32; --i) {
    std::int64_t carry = 0;
    int j;
    for (j = i - 32; j < i - 12; ++j) {
      x[j] += carry - 16 * x[i] * L[j - (i - 32)];
      carry = (x[j] + 128) >> 8;
      x[j] -= carry * 256;
    }
    x[j] += carry;
    x[i] = 0;
  }
  std::int64_t carry = 0;
  for (int j = 0; j < 32; ++j) {
    // 2^252 is 16 units of digit 31, so x[31] >> 4 estimates how many times L still fits. If that
    // takes too much away, carry ends negative and the next loop adds L back.
    x[j] += carry - (x[31] >> 4) * L[j];
    carry = x[j] >> 8;
    x[j] &= 255;
  }
  for (int j = 0; j < 32; ++j) x[j] -= carry * L[j];
  for (int i = 0; i < 32; ++i) {
    x[i + 1] += x[i] >> 8;
    r[i] = static_cast<unsigned char>(x[i] & 255);
  }
}

// A 64-byte digest reduced modulo L.
void ScReduce(unsigned char* r, const unsigned char* digest) {
  std::int64_t x[64];
  for (int i = 0; i < 64; ++i) x[i] = digest[i];
  ModL(r, x);
}

// (a b + c) mod L.
void ScMulAdd(unsigned char* r, const unsigned char* a, const unsigned char* b,
              const unsigned char* c) {
  // A column holds at most 32 * 255 * 255 + 255 = 2081055, far within 64 bits, so the carries can
  // wait for ModL. r is written last and may overlap an input.
  std::int64_t x[64] = {};
  for (int i = 0; i < 32; ++i) x[i] = c[i];
  for (int i = 0; i < 32; ++i) {
    for (int j = 0; j < 32; ++j) x[i + j] += static_cast<std::int64_t>(a[i]) * b[j];
  }
  ModL(r, x);
}

// Whether a 32-byte little-endian scalar is below L.
bool ScIsCanonical(const unsigned char* s) {
  // The highest differing byte decides. A scalar equal to L runs through the loop and is refused
  // as well.
  for (int i = 31; i >= 0; --i) {
    if (s[i] < L[i]) return true;
    if (s[i] > L[i]) return false;
  }
  return false;
}

// ---- Helpers of both schemes ----

// Wipes its bytes when it goes.
template <std::size_t N>
struct Secret {
  unsigned char bytes[N];
  // As a destructor this also runs when an exception leaves the function. OPENSSL_cleanse is not
  // optimized away like a plain memset of a dying object can be.
  ~Secret() { OPENSSL_cleanse(bytes, N); }
};

void Sha512(unsigned char* out, std::initializer_list<std::pair<const void*, std::size_t>> parts) {
  SHA512_CTX ctx;
  SHA512_Init(&ctx);
  for (const auto& part : parts) SHA512_Update(&ctx, part.first, part.second);
  SHA512_Final(out, &ctx);
  OPENSSL_cleanse(&ctx, sizeof ctx);
}

// The clamped secret scalar a (bytes 0 to 31) and the nonce prefix (32 to 63) of a seed.
void ExpandSeed(Secret<64>& h, const void* seed) {
  Sha512(h.bytes, {{seed, 32}});
  // Clearing the low three bits makes the scalar a multiple of 8, the cofactor of the curve. Bit
  // 255 is cleared, as ScalarMultBase requires, and bit 254 is set, so byte 31 ends up in 64 to
  // 127.
  h.bytes[0] &= 248;
  h.bytes[31] &= 63;
  h.bytes[31] |= 64;
}

void PublicKeyOfSeed(const void* seed, unsigned char* publicKey) {
  Secret<64> h;
  ExpandSeed(h, seed);
  const GeP3 A = ScalarMultBase(h.bytes);
  GeToBytes(publicKey, A.X, A.Y, A.Z);
}

void ClampX25519(Secret<32>& e, const void* privateKey) {
  // Works on a copy: the caller's key keeps its raw bytes and is clamped again at each use.
  std::memcpy(e.bytes, privateKey, 32);
  e.bytes[0] &= 248;
  e.bytes[31] &= 127;
  e.bytes[31] |= 64;
}

}  // namespace

// Writes 64 bytes, the random seed followed by its public key; GetPublicKey and SignBuffer rely on
// this layout.
void Ed25519::CreateKey(void* privateKey) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(privateKey != nullptr);
  unsigned char* key = static_cast<unsigned char*>(privateKey);
  if (util::RandomSource::Instance().GetBytes(key, 32) != 32) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to get %zu random bytes for key.", std::size_t{32});
  }
  PublicKeyOfSeed(key, key + 32);
}

void Ed25519::GetPublicKey(const void* privateKey, void* publicKey) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(privateKey != nullptr && publicKey != nullptr);
  std::memmove(publicKey, static_cast<const unsigned char*>(privateKey) + 32, 32);
}

std::size_t Ed25519::SignBuffer(const void* message, std::size_t messageLength,
                                const void* privateKey, void* signature) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(message != nullptr && messageLength != 0 && privateKey != nullptr &&
                               signature != nullptr);
  const unsigned char* key = static_cast<const unsigned char*>(privateKey);
  unsigned char derived[32];
  PublicKeyOfSeed(key, derived);
  // The public half enters the hash k while the nonce r depends on seed and message alone. Signing
  // one message under two different public halves would give two equations in the same r, from
  // which the secret scalar could be solved.
  if (CRYPTO_memcmp(derived, key + 32, 32) != 0) {
    OSTREL_UTIL_THROW_MESSAGE("Ed25519 private key does not match its public key.");
  }
  Secret<64> h;
  ExpandSeed(h, key);
  Secret<64> nonce;
  // The nonce is derived from the secret prefix and the message, so no random source is needed and
  // the same message gives the same signature.
  Sha512(nonce.bytes, {{h.bytes + 32, 32}, {message, messageLength}});
  Secret<32> r;
  ScReduce(r.bytes, nonce.bytes);
  unsigned char out[64];
  const GeP3 R = ScalarMultBase(r.bytes);
  GeToBytes(out, R.X, R.Y, R.Z);
  unsigned char hram[64];
  Sha512(hram, {{out, 32}, {key + 32, 32}, {message, messageLength}});
  unsigned char k[32];
  ScReduce(k, hram);
  // S = k a + r modulo L. The signature is put together in out and copied at the end, so the
  // output buffer may overlap the message or the key.
  ScMulAdd(out + 32, k, h.bytes, r.bytes);
  std::memcpy(signature, out, 64);
  return SIGNATURE_LENGTH;
}

bool Ed25519::VerifyBufferSignature(const void* message, std::size_t messageLength,
                                    const void* publicKey, const void* signature) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(message != nullptr && messageLength != 0 && publicKey != nullptr &&
                               signature != nullptr);
  const unsigned char* sig = static_cast<const unsigned char*>(signature);
  // S must be reduced: S + L would verify too, giving a second signature of the same message.
  if (!ScIsCanonical(sig + 32)) return false;
  GeP3 minusA;
  if (!GeFromBytes(Constants(), minusA, static_cast<const unsigned char*>(publicKey), true))
    return false;
  unsigned char hram[64];
  Sha512(hram, {{sig, 32}, {publicKey, 32}, {message, messageLength}});
  unsigned char k[32];
  ScReduce(k, hram);
  // A valid signature satisfies S B = R + k A, so R must equal k (-A) + S B; this is why the key
  // was decoded negated. The R in the signature is compared as bytes and never decoded.
  const GeP2 R = DoubleScalarMultVartime(k, minusA, sig + 32);
  unsigned char encoded[32];
  GeToBytes(encoded, R.X, R.Y, R.Z);
  return CRYPTO_memcmp(encoded, sig, 32) == 0;
}

std::size_t X25519::CreateKey(void* privateKey) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(privateKey != nullptr);
  if (util::RandomSource::Instance().GetBytes(privateKey, KEY_LENGTH) != KEY_LENGTH) {
    OSTREL_UTIL_THROW_MESSAGE("Unable to get %zu random bytes for key.", KEY_LENGTH);
  }
  return KEY_LENGTH;
}

void X25519::GetPublicKey(const void* privateKey, void* publicKey) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(privateKey != nullptr && publicKey != nullptr);
  Secret<32> e;
  ClampX25519(e, privateKey);
  // Uses the Edwards base table in place of the ladder. The clamped scalar is 8 n with n below
  // 2^252 and thus below L, so the result is not the identity and Z - Y is not zero.
  const GeP3 A = ScalarMultBase(e.bytes);
  // The Montgomery u of the Edwards point: (1 + y) / (1 - y) = (Z + Y) / (Z - Y).
  FeToBytes(static_cast<unsigned char*>(publicKey),
            FeMul(FeAdd(A.Z, A.Y), FeInvert(FeSub(A.Z, A.Y))));
}

std::size_t X25519::ComputeSharedSecret(const void* privateKey, const void* peerPublicKey,
                                        void* sharedSecret) {
  OSTREL_CRYPTO_CHECK_ARGUMENT(privateKey != nullptr && peerPublicKey != nullptr &&
                               sharedSecret != nullptr);
  Secret<32> e;
  ClampX25519(e, privateKey);
  const Fe x1 = FeFromBytes(static_cast<const unsigned char*>(peerPublicKey));
  Fe x2 = FeConst(1), z2 = FeConst(0), x3 = x1, z3 = FeConst(1);
  u64 swap = 0;
  for (int t = 254; t >= 0; --t) {
    const u64 bit = (e.bytes[t >> 3] >> (t & 7)) & 1;
    // Swapping is put off: the pairs change places only where a bit differs from the one before
    // it. The two points keep a difference equal to the peer's point, which is why x1 enters the
    // formula for z3.
    swap ^= bit;
    FeCSwap(x2, x3, swap);
    FeCSwap(z2, z3, swap);
    swap = bit;
    const Fe A = FeAdd(x2, z2);
    const Fe AA = FeSq(A);
    const Fe B = FeSub(x2, z2);
    const Fe BB = FeSq(B);
    const Fe E = FeSub(AA, BB);
    const Fe DA = FeMul(FeSub(x3, z3), A);
    const Fe CB = FeMul(FeAdd(x3, z3), B);
    x3 = FeSq(FeAdd(DA, CB));
    z3 = FeMul(x1, FeSq(FeSub(DA, CB)));
    x2 = FeMul(AA, BB);
    z2 = FeMul(E, FeAdd(AA, FeMulSmall(E, 121665)));
  }
  FeCSwap(x2, x3, swap);
  FeCSwap(z2, z3, swap);
  unsigned char* out = static_cast<unsigned char*>(sharedSecret);
  FeToBytes(out, FeMul(x2, FeInvert(z2)));
  static const unsigned char zero[32] = {};
  // A peer point of small order gives zero for any private key, because the clamped scalar is a
  // multiple of 8, and inverting z2 = 0 also yields 0. By the time this check fails, sharedSecret
  // has already been written.
  OSTREL_CRYPTO_CHECK_ARGUMENT(!TimeInsensitiveCompare(out, zero, 32));
  return KEY_LENGTH;
}

}  // namespace crypto
}  // namespace ostrel
