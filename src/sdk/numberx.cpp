/*
 * Does exact decimal arithmetic on numbers held as an integer coefficient times a power of ten.
 * The coefficient sits in an int64 whenever it fits and in a big integer otherwise, and values
 * built from a big integer go back to the small form when they can. Arithmetic and comparison
 * therefore try 64-bit or 128-bit integers first and reach for big integers only when a
 * coefficient is already big or the exponents lie too far apart. Text and floating-point input are
 * both reduced to digits and an exponent. Results are not normalised, so equal values may carry
 * different exponents.
 */
#include "sdk/numberx.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

namespace tsd::sdk::numberx {
namespace {

using BigInt = Decimal::BigInt;
using i128 = __int128;

constexpr int kMaxPow10_64 = 18;  // 10^18 < 2^63

// Built at compile time; an index must lie in 0 to 18, which callers check first. An int64 times
// the last entry stays below 2^123, so 128-bit code can still add an int64 or double a remainder
// without overflow.
constexpr std::array<int64_t, kMaxPow10_64 + 1> kPow10 = [] {
  std::array<int64_t, kMaxPow10_64 + 1> p{};
  p[0] = 1;
  for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

// Exactly representable powers of ten for the double fast path.
constexpr double kPow10Double[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool FitsInt64(i128 v) {
  return v >= std::numeric_limits<int64_t>::min() && v <= std::numeric_limits<int64_t>::max();
}

// `n` must not be negative, because the cast to unsigned would turn it into a huge power. Callers
// pass a distance from the smaller exponent or a count already known to be positive or zero.
BigInt Pow10(int64_t n) { return boost::multiprecision::pow(BigInt(10), static_cast<unsigned>(n)); }

BigInt FromI128(i128 v) {
  const bool neg = v < 0;
  // The magnitude of INT128_MIN does not fit; the values here never come near it.
  unsigned __int128 m =
      neg ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
  // The magnitude is carried over in two 64-bit halves: 2^64 + 5 gives 1, shifted to 2^64, then
  // plus 5. The sign is put back last.
  BigInt r = BigInt(static_cast<uint64_t>(m >> 64));
  r <<= 64;
  r += static_cast<uint64_t>(m);
  return neg ? BigInt(-r) : r;
}

// q = num ÷ den rounded half away from zero; den != 0.
i128 DivRoundI128(i128 num, i128 den) {
  i128 q = num / den;
  i128 r = num % den;
  // Division truncates toward zero, so −7 ÷ 2 gives q = −3 and r = −1; twice 1 reaches 2, and the
  // differing signs move q to −4. The direction comes from the operands because q itself may be 0,
  // as in −1 ÷ 2, and then has no sign.
  if (r != 0) {
    const i128 ar = r < 0 ? -r : r;
    const i128 ad = den < 0 ? -den : den;
    if (2 * ar >= ad) q += ((num < 0) != (den < 0)) ? -1 : 1;
  }
  return q;
}

BigInt DivRoundBig(const BigInt& num, const BigInt& den) {
  BigInt q = num / den;  // truncates toward zero
  BigInt r = num - q * den;
  if (r != 0) {
    if (2 * abs(r) >= abs(den)) q += ((num < 0) != (den < 0)) ? -1 : 1;
  }
  return q;
}

}  // namespace

Decimal::Decimal(BigInt coefficient, int32_t exponent) : exp_(exponent) {
  SetCoefficient(coefficient);
}

// Keeps the rule that the big form is used only for values outside int64: 9223372036854775807
// stays small, 9223372036854775808 becomes big. The member not in use is reset to zero.
void Decimal::SetCoefficient(const BigInt& c) {
  if (c >= std::numeric_limits<int64_t>::min() && c <= std::numeric_limits<int64_t>::max()) {
    small_ = static_cast<int64_t>(c);
    big_used_ = false;
    big_ = 0;
  } else {
    big_ = c;
    big_used_ = true;
    small_ = 0;
  }
}

// Takes an optional sign, digits with at most one point, and an optional exponent; ".5" and "5."
// pass, while "", "." and "1.2.3" fail. "12.50e1" collects the digits 1250 with frac = 2 and exp10
// = 1, giving 1250 × 10^−1.
Result<Decimal> Decimal::Parse(std::string_view text) {
  auto bad = [&] { return Fail("can't convert " + std::string(text) + " to decimal"); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  std::string digits;
  digits.reserve(s.size());
  int64_t frac = 0;
  bool seen_point = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits.push_back(c);
      if (seen_point) ++frac;
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return bad();
  int64_t exp10 = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return bad();
    std::string_view e = s.substr(i + 1);
    // std::from_chars accepts a minus sign but no plus, so the plus has to go first.
    if (!e.empty() && e[0] == '+') e.remove_prefix(1);
    auto [p, ec] = std::from_chars(e.data(), e.data() + e.size(), exp10);
    // Far beyond anything a double can hold; refusing keeps the coefficient arithmetic bounded.
    if (e.empty() || ec != std::errc() || p != e.data() + e.size() || exp10 > 100000 ||
        exp10 < -100000)
      return bad();
  }
  const auto exponent = static_cast<int32_t>(exp10 - frac);
  const size_t nz = digits.find_first_not_of('0');
  // Zero keeps its exponent but loses a minus sign, as an integer coefficient has no negative
  // zero.
  if (nz == std::string::npos) return Decimal(0, exponent);
  // Leading zeros must be gone before the text reaches BigInt, since Boost's integers read a
  // leading 0 as an octal prefix. They also don't count toward the 18 digits that surely fit an
  // int64.
  const std::string_view sig(digits.data() + nz, digits.size() - nz);
  if (sig.size() <= 18) {
    int64_t c = 0;
    std::from_chars(sig.data(), sig.data() + sig.size(), c);
    return Decimal(neg ? -c : c, exponent);
  }
  BigInt c(std::string{sig});
  if (neg) c = -c;
  return Decimal(std::move(c), exponent);
}

namespace {

// Reads the shortest-digits scientific text of a float ("1.2345e+02") into a decimal.
template <typename F>
Decimal FromShortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  bool neg = false;
  if (*p == '-') {
    neg = true;
    ++p;
  }
  int64_t coef = 0;
  int frac = 0;
  bool point = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      point = true;
      continue;
    }
    coef = coef * 10 + (*p - '0');  // at most 17 significant digits
    if (point) ++frac;
  }
  int exp10 = 0;
  if (p < end) {
    ++p;  // 'e'
    if (*p == '+') ++p;
    std::from_chars(p, end, exp10);
  }
  // For "1.2345e+02" the coefficient is 12345, frac is 4 and exp10 is 2, so the result is 12345 ×
  // 10^−2.
  return Decimal(neg ? -coef : coef, exp10 - frac);
}

}  // namespace

Decimal Decimal::FromFloat64(double v) { return FromShortest(v); }
// Must not widen to double first: the shortest text of 0.1f is 1e-01, while the same value as a
// double would bring in extra digits.
Decimal Decimal::FromFloat32(float v) { return FromShortest(v); }

Decimal Decimal::operator-() const {
  // The smallest int64 has no positive counterpart in 64 bits, so it takes the big path. In the
  // other direction, negating a big 2^63 lands back in the small form.
  if (!big_used_ && small_ != std::numeric_limits<int64_t>::min()) return Decimal(-small_, exp_);
  return Decimal(BigInt(-BigCoefficient()), exp_);
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (!big_used_ && !o.big_used_) {
    if (exp_ == o.exp_) {
      int64_t r;
      if (!__builtin_add_overflow(small_, o.small_, &r)) return Decimal(r, exp_);
      return Decimal(FromI128(i128(small_) + o.small_), exp_);
    }
    // 1.5 + 0.25 is 15 × 10^−1 and 25 × 10^−2: d = 1, r = 150 + 25 = 175, and the sum keeps the
    // lower exponent −2.
    const Decimal& hi = exp_ > o.exp_ ? *this : o;  // larger exponent gets scaled up
    const Decimal& lo = exp_ > o.exp_ ? o : *this;
    const int64_t d = int64_t(hi.exp_) - lo.exp_;
    if (d <= kMaxPow10_64) {
      const i128 r = i128(hi.small_) * kPow10[d] + lo.small_;
      if (FitsInt64(r)) return Decimal(static_cast<int64_t>(r), lo.exp_);
      return Decimal(FromI128(r), lo.exp_);
    }
  }
  // Scaling both sides to the smaller exponent keeps the sum exact and both powers non-negative.
  const int32_t e = std::min(exp_, o.exp_);
  BigInt a = BigCoefficient() * Pow10(int64_t(exp_) - e);
  a += o.BigCoefficient() * Pow10(int64_t(o.exp_) - e);
  return Decimal(std::move(a), e);
}

Decimal Decimal::operator-(const Decimal& o) const { return *this + (-o); }

Decimal Decimal::operator*(const Decimal& o) const {
  const int32_t e = exp_ + o.exp_;
  if (!big_used_ && !o.big_used_) {
    int64_t r;
    // The builtin reports overflow instead of causing undefined behaviour; the product is then
    // redone in 128 bits, where two int64 values always fit.
    if (!__builtin_mul_overflow(small_, o.small_, &r)) return Decimal(r, e);
    return Decimal(FromI128(i128(small_) * o.small_), e);
  }
  return Decimal(BigInt(BigCoefficient() * o.BigCoefficient()), e);
}

Decimal Decimal::Div(const Decimal& o) const {
  // A zero divisor yields a default-constructed Decimal, not an error, so callers who must tell
  // the difference have to check first.
  if (o.IsZero()) return Decimal();
  // (a·10^ea) ÷ (b·10^eb) · 10^16 = a ÷ b · 10^k with k = ea − eb + 16; the quotient's
  // coefficient is that, rounded to an integer, with exponent −16.
  const int64_t k = int64_t(exp_) - o.exp_ + kDivisionPrecision;
  // For 2 ÷ 3, k = 16 and the quotient 2 × 10^16 ÷ 3 rounds to 6666666666666667. A modest result
  // can outgrow int64 too: 1000 ÷ 1 gives 10^19, hence the check on q below.
  if (!big_used_ && !o.big_used_ && k <= kMaxPow10_64 && k >= -kMaxPow10_64) {
    i128 num = small_;
    i128 den = o.small_;
    if (k >= 0) {
      num *= kPow10[k];
    } else {
      den *= kPow10[-k];
    }
    const i128 q = DivRoundI128(num, den);
    if (FitsInt64(q)) return Decimal(static_cast<int64_t>(q), -kDivisionPrecision);
    return Decimal(FromI128(q), -kDivisionPrecision);
  }
  BigInt num = BigCoefficient();
  BigInt den = o.BigCoefficient();
  if (k >= 0) {
    num *= Pow10(k);
  } else {
    den *= Pow10(-k);
  }
  return Decimal(DivRoundBig(num, den), -kDivisionPrecision);
}

Decimal Decimal::Round(int32_t places) const {
  // Rounding never pads: a value with no more than `places` decimals comes back unchanged.
  // Otherwise 2.345 to 2 places drops one digit, 2345 becomes 235, and the exponent is −2.
  // Negative places round left of the point: 1250 to −2 gives 13 × 10^2.
  if (int64_t(exp_) >= -int64_t(places)) return *this;
  const int64_t drop = -int64_t(places) - exp_;  // digits removed from the coefficient, > 0
  const auto e = static_cast<int32_t>(-int64_t(places));
  if (!big_used_) {
    if (drop <= kMaxPow10_64) {
      return Decimal(static_cast<int64_t>(DivRoundI128(small_, kPow10[drop])), e);
    }
    return Decimal(0, e);  // |coefficient| < 10^19 ≤ half of 10^drop
  }
  // A coefficient of b bits has at most b·log10(2)+1 digits; dropping more than one digit beyond
  // that leaves zero, and stops us from building a power of ten far larger than the number.
  const auto bits = msb(abs(big_)) + 1;
  // A 100-bit coefficient has at most 31 digits and the limit is 30 + 2, so dropping 33 or more
  // gives zero at once.
  if (drop > int64_t(bits) * 30103 / 100000 + 2) return Decimal(0, e);
  return Decimal(DivRoundBig(big_, Pow10(drop)), e);
}

int Decimal::Sign() const {
  if (big_used_) return big_ < 0 ? -1 : (big_ > 0 ? 1 : 0);
  return small_ < 0 ? -1 : (small_ > 0 ? 1 : 0);
}

int Decimal::Cmp(const Decimal& o) const {
  const int sa = Sign();
  const int sb = o.Sign();
  // Differing signs settle the order without scaling; past the zero test both values are non-zero
  // with the same sign.
  if (sa != sb) return sa < sb ? -1 : 1;
  if (sa == 0) return 0;
  if (!big_used_ && !o.big_used_) {
    if (exp_ == o.exp_) return small_ < o.small_ ? -1 : (small_ > o.small_ ? 1 : 0);
    const int64_t d = int64_t(exp_) - o.exp_;
    if (d > 0 && d <= kMaxPow10_64) {
      const i128 a = i128(small_) * kPow10[d];
      return a < o.small_ ? -1 : (a > o.small_ ? 1 : 0);
    }
    // 1.0 as 10 × 10^−1 against 1 × 10^0 gives d = −1 and b = 10, so the two compare equal despite
    // their exponents.
    if (d < 0 && -d <= kMaxPow10_64) {
      const i128 b = i128(o.small_) * kPow10[-d];
      return small_ < b ? -1 : (small_ > b ? 1 : 0);
    }
  }
  const int32_t e = std::min(exp_, o.exp_);
  const BigInt a = BigCoefficient() * Pow10(int64_t(exp_) - e);
  const BigInt b = o.BigCoefficient() * Pow10(int64_t(o.exp_) - e);
  return a < b ? -1 : (a > b ? 1 : 0);
}

double Decimal::Float64() const {
  if (!big_used_) {
    constexpr int64_t kExact = int64_t(1) << 53;
    if (small_ >= -kExact && small_ <= kExact && exp_ >= -22 && exp_ <= 22) {
      // Both operands are exact doubles, so the one rounding of the operation is the correct one.
      const double c = static_cast<double>(small_);
      return exp_ < 0 ? c / kPow10Double[-exp_] : c * kPow10Double[exp_];
    }
  }
  // "<coefficient>e<exponent>", on the stack while the coefficient is small.
  char buf[48];
  // Declared outside the branch because `first` and `last` may point into it until the conversion
  // below is done.
  std::string big_text;
  const char* first = buf;
  const char* last = buf;
  if (!big_used_) {
    char* p = std::to_chars(buf, buf + 24, small_).ptr;  // at most 20 characters
    *p++ = 'e';
    last = std::to_chars(p, buf + sizeof buf, exp_).ptr;
  } else {
    big_text = big_.str() + "e" + std::to_string(exp_);
    first = big_text.data();
    last = first + big_text.size();
  }
  double v = 0;
  auto res = std::from_chars(first, last, v);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the double range: overflow goes to infinity, underflow to zero, keeping the sign.
    const bool tiny = exp_ < 0;
    const double mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
    return Sign() < 0 ? -mag : mag;
  }
  return v;
}

std::string Decimal::String() const {
  std::string digits = big_used_ ? big_.str() : std::to_string(small_);
  bool neg = false;
  if (!digits.empty() && digits[0] == '-') {
    neg = true;
    digits.erase(0, 1);
  }
  // Zero prints as "0" whatever its exponent, so neither "0.00" nor a row of zeros appears.
  if (digits == "0") return "0";
  std::string out;
  if (exp_ >= 0) {
    out = digits;
    out.append(static_cast<size_t>(exp_), '0');
  } else {
    const auto frac = static_cast<size_t>(-int64_t(exp_));
    // Pads so that at least one digit stays before the point: 5 with exponent −3 becomes "0005",
    // split into "0" and "005". Trailing zeros are then cut from the fraction only, so 1500 ×
    // 10^−2 prints as "15".
    if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
    std::string ip = digits.substr(0, digits.size() - frac);
    std::string fp = digits.substr(digits.size() - frac);
    while (!fp.empty() && fp.back() == '0') fp.pop_back();
    out = fp.empty() ? ip : ip + "." + fp;
  }
  return neg ? "-" + out : out;
}

}  // namespace tsd::sdk::numberx
