/*
 * Cuts one message at a time off the front of a run of bytes, and lets scripts create such
 * cutters. A split step looks only at the bytes it is given and keeps nothing between calls: it
 * returns nothing while a message is incomplete, a Package once one can be cut, or a number of
 * bytes to drop. The New functions validate the settings and bind them into a step, which
 * MakeSplitFn adapts to script arguments and results. The script globals check their own arguments
 * first, then hand the finished cutter back as a function.
 */
#include "script/builtin/splitters.h"

#include <algorithm>

#include "common/strings.h"
#include "script/builtin/args.h"
#include "script/value.h"

namespace tsd::script::builtin {

namespace {

// Position of the first occurrence of needle in hay at or after `from`, or -1.
int64_t Find(std::span<const uint8_t> hay, std::span<const uint8_t> needle, size_t from = 0) {
  // std::search would report an empty needle as found at once, and a start beyond the end would
  // form an invalid iterator. A start equal to the size is allowed and finds nothing.
  if (needle.empty() || from > hay.size()) return -1;
  auto it = std::search(hay.begin() + static_cast<ptrdiff_t>(from), hay.end(), needle.begin(), needle.end());
  // The position counts from the start of hay, not from `from`, so callers can use it as an offset
  // unchanged.
  return it == hay.end() ? -1 : static_cast<int64_t>(it - hay.begin());
}

// No result becomes undefined, and a result without a package leaves the "package" key out instead
// of setting it to null; "drop" is set on every result object.
JSValueRef ResultToScript(JSContextRef ctx, const std::optional<Result>& r) {
  if (!r) return JSValueMakeUndefined(ctx);
  JSObjectRef obj = JSObjectMake(ctx, nullptr, nullptr);
  if (r->package) {
    JSObjectRef pkg = JSObjectMake(ctx, nullptr, nullptr);
    SetProperty(ctx, pkg, "start", JSValueMakeNumber(ctx, static_cast<double>(r->package->Start)));
    SetProperty(ctx, pkg, "length", JSValueMakeNumber(ctx, static_cast<double>(r->package->Length)));
    SetProperty(ctx, pkg, "next", JSValueMakeNumber(ctx, static_cast<double>(r->package->Next)));
    SetProperty(ctx, obj, "package", pkg);
  }
  SetProperty(ctx, obj, "drop", JSValueMakeNumber(ctx, static_cast<double>(r->Drop)));
  return obj;
}

// Wraps a split step as the function scripts call with (client, data).
SplitFn MakeSplitFn(std::function<std::optional<Result>(std::span<const uint8_t>)> step) {
  return [step = std::move(step)](const CallArgs& a) -> JSValueRef {
    std::span<const uint8_t> data;
    // Data that is not valid is treated as empty, for which the split steps return nothing, so the
    // script gets undefined. Data that is present but unreadable interrupts.
    if (IsValid(a.ctx, a[1])) {
      auto bytes = BufferToBytes(a.ctx, a[1]);
      if (!bytes) {
        a.rt.Interrupt(bytes.error());
        return nullptr;
      }
      data = *bytes;
    }
    return ResultToScript(a.ctx, step(data));
  };
}

// Delimiter bytes from a script argument: a Buffer's bytes, otherwise the UTF-8 of its text.
std::vector<uint8_t> DelimiterBytes(JSContextRef ctx, JSValueRef v) {
  // Only a Buffer supplies raw bytes. The number 10 is taken as the text "10", bytes 0x31 0x30,
  // not as the single byte 10.
  if (IsBuffer(ctx, v)) {
    auto bytes = BufferToBytes(ctx, v);
    // An unreadable Buffer yields no bytes, which the creating functions below report as an
    // invalid delimiter.
    if (!bytes) return {};
    return std::vector<uint8_t>(bytes->begin(), bytes->end());
  }
  const std::string text = ValueToString(ctx, v);
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

// Checks that the cut lies within n bytes and that Next does not step back into it. A gap before
// Next is allowed, since a delimiter is skipped that way: with n = 10, Start 2, Length 5 and Next
// 8 pass, but Next 6 fails because the message ends at 7.
Status Package::Check(int64_t n) const {
  if (Start < 0) return Fail("报文的起始位置不能小于 0");
  if (Length < 0) return Fail("报文的长度不能小于 0");
  if (Start + Length > n) {
    return Fail(fmt::format("截取的报文长度 Start({}) + Length({}) = {} 超出数据长度 {}", Start, Length,
                            Start + Length, n));
  }
  if (Next < Start + Length) {
    return Fail(fmt::format("下一个报文的起始位置 {} 不能小于上一个报文的结束位置 {}", Next, Start + Length));
  }
  return Ok();
}

Json Package::ToMap() const { return Json{{"start", Start}, {"length", Length}, {"next", Next}}; }

Json Result::ToMap() const {
  Json m = Json::object();
  if (package) m["package"] = package->ToMap();
  m["drop"] = Drop;
  return m;
}

// Expects a header of h bytes holding the payload size, then the payload. With h = 2 and
// big-endian order, 00 03 61 62 63 gives Package{2, 3, 5}; with the last byte still to come, the
// result is empty.
std::optional<Result> FixedLengthSplit(int64_t h, ByteOrder order, std::span<const uint8_t> d) {
  const auto n = static_cast<int64_t>(d.size());
  // Having at least h bytes is what makes reading d[0] to d[width - 1] below valid.
  if (h <= 0 || n < h) return std::nullopt;
  // Only the first four header bytes form the size; longer headers are skipped over.
  const size_t width = static_cast<size_t>(std::min<int64_t>(h, 4));
  uint32_t size = 0;
  if (order == ByteOrder::Big) {
    for (size_t i = 0; i < width; ++i) size = (size << 8) | d[i];
  } else {
    for (size_t i = width; i-- > 0;) size = (size << 8) | d[i];
  }
  const int64_t s = size;
  // An incomplete payload drops nothing, because the header is needed again once more bytes are
  // there.
  if (n < h + s) return std::nullopt;
  return Result{Package{h, s, h + s}, 0};
}

// The message is everything before the first delimiter, and Next skips the delimiter: "ab\ncd"
// split at "\n" gives Package{0, 2, 3}. A delimiter at the very front gives a message of length 0.
std::optional<Result> DelimiterSplit(std::span<const uint8_t> m, std::span<const uint8_t> d) {
  if (d.empty()) return std::nullopt;
  const int64_t i = Find(d, m);
  if (i < 0) return std::nullopt;
  return Result{Package{0, i, i + static_cast<int64_t>(m.size())}, 0};
}

// Cuts what lies between the two marks. For "x<ab>y" with "<" and ">", s is 1 and e is 4, giving
// Package{2, 2, 5}; the leading "x" is simply left outside the package.
std::optional<Result> StartEndDelimiterSplit(std::span<const uint8_t> a, std::span<const uint8_t> b,
                                             std::span<const uint8_t> d) {
  if (d.empty()) return std::nullopt;
  const auto n = static_cast<int64_t>(d.size());
  const auto ka = static_cast<int64_t>(a.size());
  const auto kb = static_cast<int64_t>(b.size());
  const int64_t s = Find(d, a);
  int64_t e = Find(d, b);
  // The stray end mark is dropped too: "ab>c" drops 3 bytes and leaves "c".
  if (s < 0 && e >= 0) return Result{std::nullopt, e + kb};  // an end without a start
  if (s < 0) return Result{std::nullopt, n};                 // neither: nothing usable
  // With "|" as both marks, "|ab|" first gives s = e = 0; the second search starts at 1 and finds
  // 3, giving Package{1, 2, 4}. Without it the length would come out as -1.
  if (e >= s) {
    // The end of this frame is the first end delimiter after the whole start delimiter, so that
    // frames whose start and end marks are equal or overlap are still cut correctly.
    e = Find(d, b, static_cast<size_t>(s + ka));
  }
  // Reached when the end mark is missing or comes before the start. In "x><ab", s is 2 and e is 1,
  // so two bytes are dropped and the start mark becomes the first byte.
  if (e < s) return Result{std::nullopt, s};  // drop what precedes the start; 0 means wait
  // Here e comes from the second search, so it is at least s + ka and the length cannot be
  // negative; adjacent marks give 0.
  return Result{Package{s + ka, e - s - ka, e + kb}, 0};
}

tsd::Result<SplitFn> NewFixedLengthSplit(int64_t header_length, std::string_view order) {
  if (header_length <= 0) return Fail("长度头占用字节数必须大于 0");
  // Surrounding blanks are ignored, and any word other than "big" selects little-endian, without
  // an error.
  const ByteOrder o = TrimSpace(order) == "big" ? ByteOrder::Big : ByteOrder::Little;
  return MakeSplitFn([header_length, o](std::span<const uint8_t> d) { return FixedLengthSplit(header_length, o, d); });
}

// The closure owns the delimiter, as the cutter is called long after this returns. An empty one is
// refused because Find never matches it and the cutter would wait forever.
tsd::Result<SplitFn> NewDelimiterSplit(std::vector<uint8_t> delimiter) {
  if (delimiter.empty()) return Fail("分隔符至少包含 1 个有效字符");
  return MakeSplitFn([m = std::move(delimiter)](std::span<const uint8_t> d) { return DelimiterSplit(m, d); });
}

tsd::Result<SplitFn> NewStartEndDelimiterSplit(std::vector<uint8_t> start, std::vector<uint8_t> end) {
  if (start.empty()) return Fail("开始符至少包含 1 个有效字符");
  if (end.empty()) return Fail("结束符至少包含 1 个有效字符");
  return MakeSplitFn([a = std::move(start), b = std::move(end)](std::span<const uint8_t> d) {
    return StartEndDelimiterSplit(a, b, d);
  });
}

// Defines the three creating functions in turn and stops at the first failure; those defined
// before it stay in place.
OptionPtr WithBuiltinSplitsOption() {
  return MakeOption([](Runtime& rt) -> Status {
    auto define = [&rt](std::string_view name, NativeFn fn) -> Status {
      std::string error;
      if (!rt.DefineFunction(rt.global(), name, std::move(fn), &error)) {
        return Fail(fmt::format("添加脚本执行器内置函数 {} 失败, {}", name, error));
      }
      return Ok();
    };
    // Common last step of the three: a refused setting interrupts the script, otherwise the cutter
    // becomes a script function. The script callables copy this lambda because they outlive the
    // setup call it is local to.
    auto finish = [](const CallArgs& a, tsd::Result<SplitFn> fn) -> JSValueRef {
      if (!fn) {
        a.rt.Interrupt(fn.error());
        return nullptr;
      }
      return a.rt.MakeFunction("split", std::move(*fn));
    };
    if (auto s = define("createDelimiterSplitFn", [finish](const CallArgs& a) -> JSValueRef {
          if (!IsValid(a.ctx, a[0])) {
            a.rt.Interrupt(Error("无效的分隔符"));
            return nullptr;
          }
          std::vector<uint8_t> m = DelimiterBytes(a.ctx, a[0]);
          // An empty Buffer gives no bytes and is reported with the same text as a missing
          // delimiter, before NewDelimiterSplit would refuse it in other words.
          if (m.empty()) {
            a.rt.Interrupt(Error("无效的分隔符"));
            return nullptr;
          }
          return finish(a, NewDelimiterSplit(std::move(m)));
        });
        !s) {
      return s;
    }
    if (auto s = define("createFixedLengthSplitFn", [finish](const CallArgs& a) -> JSValueRef {
          if (!IsValid(a.ctx, a[0])) {
            a.rt.Interrupt(Error(fmt::format("无效的长度头, {}", ExportText(a.ctx, a[0]))));
            return nullptr;
          }
          // Built ahead of the checks because a missing order and an unknown one share this text.
          const std::string order_msg =
              fmt::format("无效的字节序, 只能为 big 或 little, {}", ExportText(a.ctx, a[1]));
          if (!IsValid(a.ctx, a[1])) {
            a.rt.Interrupt(Error(order_msg));
            return nullptr;
          }
          const std::string order = ValueToString(a.ctx, a[1]);
          // This comparison does not trim, so a script passing " big" is refused although
          // NewFixedLengthSplit would accept it.
          if (order != "big" && order != "little") {
            a.rt.Interrupt(Error(order_msg));
            return nullptr;
          }
          // A header length of zero or less is caught by NewFixedLengthSplit and interrupts the
          // script through finish.
          return finish(a, NewFixedLengthSplit(ToInteger(a.ctx, a[0]), order));
        });
        !s) {
      return s;
    }
    // Both arguments are checked before either is converted, and the start mark is checked first,
    // so it is the one named when both are wrong.
    return define("createStartEndDelimiterSplitFn", [finish](const CallArgs& a) -> JSValueRef {
      if (!IsValid(a.ctx, a[0])) {
        a.rt.Interrupt(Error("无效的起始分隔符"));
        return nullptr;
      }
      if (!IsValid(a.ctx, a[1])) {
        a.rt.Interrupt(Error("无效的结束分隔符"));
        return nullptr;
      }
      std::vector<uint8_t> start = DelimiterBytes(a.ctx, a[0]);
      std::vector<uint8_t> end = DelimiterBytes(a.ctx, a[1]);
      if (start.empty()) {
        a.rt.Interrupt(Error("无效的起始分隔符"));
        return nullptr;
      }
      if (end.empty()) {
        a.rt.Interrupt(Error("无效的结束分隔符"));
        return nullptr;
      }
      return finish(a, NewStartEndDelimiterSplit(std::move(start), std::move(end)));
    });
  });
}

}  // namespace tsd::script::builtin
