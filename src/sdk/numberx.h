// A small exact decimal number for tag value conversion.
//
// A value is coefficient × 10^exponent. Reported values and tag settings arrive as binary floats
// or integers, but operators configure scaling and rounding in decimal ("fixed 2", "mod 0.1") and
// expect 0.1 × 3 to be 0.3, so all arithmetic here is exact; only division is limited, to 16
// places after the point, rounded half away from zero.
//
// The coefficient lives in an int64 as long as it fits and moves to a Boost cpp_int only when it
// does not, so the values of everyday reports never allocate.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "common/error.h"

namespace tsd::sdk::numberx {

class Decimal {
 public:
  using BigInt = boost::multiprecision::cpp_int;

  // Digits kept after the point by Div.
  static constexpr int32_t kDivisionPrecision = 16;

  Decimal() = default;  // zero
  Decimal(int64_t coefficient, int32_t exponent) : small_(coefficient), exp_(exponent) {}

  static Decimal FromInt(int64_t v) { return Decimal(v, 0); }
  // The shortest decimal that reads back as the same double (0.1 stays 0.1). `v` must be finite.
  static Decimal FromFloat64(double v);
  // The same for a 32-bit float: 0.1f becomes 0.1, not 0.100000001490116…
  static Decimal FromFloat32(float v);
  // Plain or exponent notation ("-12.5", "1e-7"); for tests and settings.
  static Result<Decimal> Parse(std::string_view text);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  Decimal operator-() const;
  // this ÷ o to kDivisionPrecision places, the last one rounded half away from zero. Division by
  // zero gives zero; callers check the divisor first.
  Decimal Div(const Decimal& o) const;
  // Rounds half away from zero to `places` digits after the point; a negative count rounds to
  // tens, hundreds and so on (1234 with -1 gives 1230).
  Decimal Round(int32_t places) const;

  int Sign() const;
  bool IsZero() const { return Sign() == 0; }
  // -1, 0, +1; exact.
  int Cmp(const Decimal& o) const;
  bool operator==(const Decimal& o) const { return Cmp(o) == 0; }
  bool operator<(const Decimal& o) const { return Cmp(o) < 0; }
  bool operator>(const Decimal& o) const { return Cmp(o) > 0; }
  bool operator<=(const Decimal& o) const { return Cmp(o) <= 0; }
  bool operator>=(const Decimal& o) const { return Cmp(o) >= 0; }

  // The nearest double (correctly rounded).
  double Float64() const;
  // Plain decimal notation without trailing zeros after the point: "3.14", "-1230", "0".
  std::string String() const;

  // True while the coefficient is held in 64 bits (no heap storage).
  bool IsSmall() const { return !big_used_; }
  int32_t Exponent() const { return exp_; }

 private:
  Decimal(BigInt coefficient, int32_t exponent);
  BigInt BigCoefficient() const { return big_used_ ? big_ : BigInt(small_); }
  // Stores c, moving it back into the int64 when it fits.
  void SetCoefficient(const BigInt& c);

  int64_t small_ = 0;
  BigInt big_;  // used only when big_used_; an unused cpp_int holds no heap storage
  bool big_used_ = false;
  int32_t exp_ = 0;
};

}  // namespace tsd::sdk::numberx
