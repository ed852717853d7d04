#include "driver/device_session.h"

#include <cstring>
#include <mutex>

#include "common/gofmt.h"
#include "common/metric_families.h"
#include "driver/client_object.h"
#include "driver/device_mgr.h"
#include "driver/logging.h"
#include "driver/parse_result.h"
#include "script/engine/engine_lock.h"
#include "script/engine/jsc.h"
#include "script/value.h"
#include "sdk/config.h"

namespace tsd::driver {

namespace {

// A script's result as an object, converted the way the engine converts it; its exception as the
// error. For a caller that already holds the engine (nothing to protect).
Result<JSObjectRef> toObject(JSContextRef ctx, JSValueRef v) {
  JSValueRef exc = nullptr;
  const JSObjectRef obj = JSValueToObject(ctx, v, &exc);
  if (!obj || exc) return std::unexpected(script::Runtime::ExceptionError(ctx, exc ? exc : JSValueMakeUndefined(ctx)));
  return obj;
}

class clientHost final : public script::ScriptHost {
 public:
  explicit clientHost(std::shared_ptr<const ClientContext> c) : c_(std::move(c)) {}
  const Context& RunContext() const override { return c_->ctx; }
  std::string GroupId() const override { return sdk::ProcessConfig().GroupID(); }
  std::shared_ptr<script::ManagedContext> ModelContext() const override { return c_->modelCtx; }

 private:
  std::shared_ptr<const ClientContext> c_;
};

Json CommandToJson(const Command& c) {
  Json ops = nullptr;
  if (!c.Ops.empty()) {
    ops = Json::array();
    for (const Op& op : c.Ops) ops.push_back(Json{{"value", op.Value}});
  }
  return Json{{"id", c.Id}, {"name", c.Name}, {"ops", std::move(ops)}, {"params", c.Params}};
}

std::string PackageV(const script::builtin::Package& p) {
  return fmt::format("{{{} {} {}}}", p.Start, p.Length, p.Next);
}

}  // namespace

std::shared_ptr<script::ScriptHost> NewScriptHost(std::shared_ptr<const ClientContext> ctx) {
  return std::make_shared<clientHost>(std::move(ctx));
}

Result<std::unique_ptr<DeviceSession>> DeviceSession::New(std::shared_ptr<const ClientContext> ctx,
                                                          const script::Scripts& scripts,
                                                          std::shared_ptr<script::Group> group,
                                                          std::string addr, Build build) {
  std::unique_ptr<DeviceSession> s(new DeviceSession());
  s->ctx_ = ctx;
  s->host_ = NewScriptHost(ctx);
  s->addr_ = std::move(addr);
  s->scripts_ = scripts;
  // All runtimes of a connection live in one context group.
  s->group_ = group ? std::move(group) : std::make_shared<script::Group>();
  if (build.data) {
    if (auto st = s->DataRuntimes(); !st) return std::unexpected(st.error());
  }
  if (build.command) {
    if (auto vm = s->commandVM(); !vm) return std::unexpected(vm.error());
  }
  auto conn = script::NewScriptVM(s->host_, script::kModuleConnection, scripts.connectionProgram,
                                  script::ConnectionOptions(), s->group_);
  if (!conn) return FailWrap("解析连接处理脚本失败", conn.error());
  s->connectionVM_ = *conn;
  return s;
}

DeviceSession::~DeviceSession() = default;

Status DeviceSession::DataRuntimes() {
  const auto client = client_.lock();
  if (!parseVM_) {
    auto parse = script::NewScriptVM(host_, script::kModuleParse, scripts_.parserProgram,
                                     script::ParseOptions(), group_);
    if (!parse) return FailWrap("解析数据处理脚本失败", parse.error());
    if (client) {
      if (auto st = SetClient(**parse, client); !st) return st;
    }
    parseVM_ = *parse;
  }
  if (!splitVM_) {
    auto split = script::NewScriptVM(host_, script::kModuleSplit, scripts_.splitProgram,
                                     script::SplitOptions(), group_);
    if (!split) return FailWrap("解析数据包拆分脚本失败", split.error());
    if (client) {
      if (auto st = SetClient(**split, client); !st) return st;
    }
    splitVM_ = *split;
  }
  return Ok();
}

Status DeviceSession::Bind(const std::shared_ptr<TcpClient>& client) {
  client_ = client;
  for (auto* vm : {parseVM_.get(), splitVM_.get(), commandVM_.get(), connectionVM_.get()}) {
    if (!vm) continue;
    if (auto st = SetClient(*vm, client); !st) return st;
  }
  return Ok();
}

Result<script::ScriptVM*> DeviceSession::commandVM() {
  if (commandVM_) return commandVM_.get();
  auto command = script::NewScriptVM(host_, script::kModuleCommand, scripts_.commandProgram,
                                     script::CommandOptions(), group_);
  if (!command) return FailWrap("解析指令处理脚本失败", command.error());
  if (const auto client = client_.lock()) {
    if (auto st = SetClient(**command, client); !st) return std::unexpected(st.error());
  }
  commandVM_ = *command;
  return commandVM_.get();
}

Result<std::optional<script::builtin::Result>> DeviceSession::createSplitResult(JSContextRef ctx,
                                                                                JSObjectRef obj) {
  // Read with the engine's own calls while the run's result is still held: the values live on this
  // stack, where the collector finds them, so none of them needs protecting (one protect and one
  // release per property otherwise, for every packet).
  using R = std::optional<script::builtin::Result>;
  const JSValueRef drop = script::GetProperty(ctx, obj, "drop");
  if (script::IsValid(ctx, drop)) {
    const int64_t d = script::ToInteger(ctx, drop);
    if (d > 0) return R(script::builtin::Result{std::nullopt, d});
  }
  const JSValueRef pkg = script::GetProperty(ctx, obj, "package");
  if (!script::IsValid(ctx, pkg)) return R();
  const auto p = toObject(ctx, pkg);
  if (!p) return std::unexpected(p.error());
  const JSValueRef start = script::GetProperty(ctx, *p, "start"), length = script::GetProperty(ctx, *p, "length"),
                   next = script::GetProperty(ctx, *p, "next");
  if (JSValueIsUndefined(ctx, start) || JSValueIsUndefined(ctx, length) || JSValueIsUndefined(ctx, next)) {
    return Fail(fmt::format(
        "拆包结果不正确, package 对象中缺少字段 'start'、'length' 或 'next', {}",
        script::ExportText(ctx, *p)));
  }
  script::builtin::Package out{script::ToInteger(ctx, start), script::ToInteger(ctx, length), script::ToInteger(ctx, next)};
  if (out.Start >= 0 && out.Length > 0 && out.Next > 0) {
    return R(script::builtin::Result{out, 0});
  }
  return R();
}

Result<JSValueRef> DeviceSession::pendingBuffer(script::ScriptVM& vm, std::span<const uint8_t> bytes) {
  // The copy serves while it holds these very bytes: same place in the caller's buffer (within the
  // run it was made of) and the same content. Otherwise the bytes are a new run: copy them.
  const bool covered = pending_ && !bytes.empty() && bytes.data() >= pendingBase_ &&
                       bytes.data() + bytes.size() <= pendingBase_ + pending_->size() &&
                       std::memcmp(pending_->data() + (bytes.data() - pendingBase_), bytes.data(), bytes.size()) == 0;
  if (!covered) {
    pending_ = freshCopy(bytes);
    pendingBase_ = bytes.data();
  }
  const auto offset = size_t(bytes.data() - pendingBase_);
  return vm.SharedBytesToBufferHeld(pending_, std::span<const uint8_t>(pending_->data() + offset, bytes.size()));
}

namespace {

// Blocks for the per-read copies, shared by all sessions. A copy lives until the collector has
// released every Buffer made over it, which is long after its read: by then a session has made
// hundreds of others, so a handful of spares per session never came free in time, and a new block
// of a receive buffer's size per read had the allocator consolidating its free lists every time.
// A released copy hands its block back here, from whatever thread the collector runs on.
class CopyBlocks {
 public:
  static CopyBlocks& Instance() {
    static CopyBlocks* pool = new CopyBlocks();  // never destroyed: copies may outlive main
    return *pool;
  }

  std::shared_ptr<std::vector<uint8_t>> Copy(std::span<const uint8_t> bytes) {
    std::unique_ptr<std::vector<uint8_t>> block;
    if (bytes.size() <= kMaxBlockBytes) {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        block = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!block) block = std::make_unique<std::vector<uint8_t>>();
    block->assign(bytes.begin(), bytes.end());
    return std::shared_ptr<std::vector<uint8_t>>(block.release(), [this](std::vector<uint8_t>* b) { Return(b); });
  }

 private:
  void Return(std::vector<uint8_t>* b) {
    std::unique_ptr<std::vector<uint8_t>> owned(b);
    // Large runs are not kept: the pool would hold on to them for good.
    if (owned->capacity() > kMaxBlockBytes) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxBlocks) free_.push_back(std::move(owned));
  }

  // At most kMaxBlocks * kMaxBlockBytes (1 MB) kept for the whole process.
  static constexpr size_t kMaxBlocks = 64;
  static constexpr size_t kMaxBlockBytes = 16 * 1024;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> free_;
};

}  // namespace

std::shared_ptr<std::vector<uint8_t>> DeviceSession::freshCopy(std::span<const uint8_t> bytes) {
  return CopyBlocks::Instance().Copy(bytes);
}

void DeviceSession::untouched(std::span<const uint8_t> bytes) {
  // An empty view may carry no address at all, and there is nothing in it a script could change.
  if (bytes.empty() || !pending_ || bytes.data() < pendingBase_ ||
      bytes.data() + bytes.size() > pendingBase_ + pending_->size()) {
    return;
  }
  if (std::memcmp(pending_->data() + (bytes.data() - pendingBase_), bytes.data(), bytes.size()) != 0) {
    pending_.reset();  // the script changed its Buffer: later calls must not see that
  }
}

std::optional<script::EngineLock> DeviceSession::HoldEngine() const {
  if (!splitVM_) return std::nullopt;
  return std::optional<script::EngineLock>(std::in_place, splitVM_->runtime());
}

void DeviceSession::RunEntered(const std::function<void()>& fn) {
  if (!splitVM_) {
    fn();
    return;
  }
  splitVM_->runtime().RunEntered(fn);
}

bool DeviceSession::mustLeave() const { return splitVM_ && splitVM_->runtime().mustLeave(); }

Result<std::optional<script::builtin::Result>> DeviceSession::split(
    std::span<const uint8_t> pending) {
  using R = std::optional<script::builtin::Result>;
  // One hold of the engine for the call and the reading of its result.
  const script::EngineLock hold(splitVM_->runtime());
  auto buf = pendingBuffer(*splitVM_, pending);
  if (!buf) return std::unexpected(buf.error());
  auto v = splitVM_->CallWithClientHeld(*buf);
  untouched(pending);
  if (!v) return std::unexpected(v.error());
  const JSContextRef ctx = splitVM_->ctx();
  if (!script::IsValid(ctx, *v)) return R();
  const auto obj = toObject(ctx, *v);
  if (!obj) return std::unexpected(obj.error());
  return createSplitResult(ctx, *obj);
}

Result<SplitStep> DeviceSession::splitFunc(std::span<const uint8_t> pending, bool atEOF) {
  auto r = split(pending);
  if (!r) return std::unexpected(r.error());
  SplitStep step;
  if (!*r) {
    step.last = atEOF;
    return step;
  }
  const auto& res = **r;
  if (!res.package) {
    step.advance = res.Drop;
    return step;
  }
  const auto& p = *res.package;
  const int64_t n = int64_t(pending.size());
  // Compared without adding, so that a huge length cannot wrap around.
  if (p.Start > n || p.Length > n - p.Start || p.Next > n) {
    return Fail(fmt::format("拆包失败, 拆包结果 {} 超出数据长度 {}", PackageV(p), n));
  }
  step.advance = p.Next;
  step.packet = pending.subspan(size_t(p.Start), size_t(p.Length));
  return step;
}

const log::Logger& DeviceSession::parseLogger() {
  // Made once per session (it costs a context and a logger per packet otherwise), and again only
  // when the process installs another default logger.
  auto base = log::detail::DefaultLogger();
  if (!parseLogger_ || base != parseLoggerBase_) {
    parseLogger_.emplace(NewLoggerWithParent(ctx_->ctx, {WithModule(std::string(kModuleParse))}));
    parseLoggerBase_ = std::move(base);
  }
  return *parseLogger_;
}

Result<std::vector<sdk::Point>> DeviceSession::parse(std::span<const uint8_t> packet) {
  const log::Logger& logger = parseLogger();
  if (logger.Enabled(log::Level::Debug)) {
    logger.Debugf("数据处理: 从客户端 '{}' 接收到数据, {}", addr_, FormatBytes(packet));
  }
  Json exported;
  {
    // One hold of the engine for the call and the export of its result; resolving devices and
    // publishing come later, without it.
    const script::EngineLock hold(parseVM_->runtime());
    const JSContextRef jctx = parseVM_->ctx();
    auto buf = pendingBuffer(*parseVM_, packet);
    // The result is exported while the call is still entered: walking it outside would enter the
    // engine again for every object in it, and each entry arms the time limit's watchdog.
    bool haveExport = false;
    const auto exportInside = [&](JSValueRef r) {
      if (!script::IsValid(jctx, r)) return;
      try {
        exported = script::Export(jctx, r);
        haveExport = true;
      } catch (...) {  // nothing may leave the engine's frame; exported again below
      }
    };
    auto v = buf ? parseVM_->CallWithClientHeld(*buf, exportInside)
                 : Result<JSValueRef>(std::unexpected(buf.error()));
    untouched(packet);
    if (!v) {
      logger.Warnf("数据处理: 客户端={}. 数据处理脚本执行失败, 接收到的数据 {}, {}", addr_,
                   FormatBytes(packet), v.error());
      return std::unexpected(v.error());
    }
    if (!script::IsValid(jctx, *v)) {
      logger.Warnf(
          "数据处理: 客户端={}. 数据处理脚本未返回有效数据, 接收到的数据 {}, 数据处理脚本返回结果 {}",
          addr_, FormatBytes(packet), script::ExportText(jctx, *v));
      return std::vector<sdk::Point>{};
    }
    if (!haveExport) exported = script::Export(jctx, *v);
  }
  if (parseObserver_) parseObserver_(exported);
  // The records take the values over; `exported` is whole again only where it is printed below
  // (a failed read leaves it untouched, an empty list has no values to give).
  auto records = DecodeParseResults(std::move(exported));
  if (!records) {
    logger.Warnf("数据处理: 客户端={}. 解析数据处理脚本返回结果失败, 返回结果 '{}', {}", addr_,
                 V(GoValue::FromJson(exported)), records.error());
    return FailWrap("解析数据处理脚本返回结果失败", records.error());
  }
  metrics::Families().records_parsed.Inc(records->size());
  if (records->empty()) {
    logger.Debugf("数据处理: 客户端={}. 数据处理脚本返回结果为空, {}", addr_,
                  V(GoValue::FromJson(exported)));
    return std::vector<sdk::Point>{};
  }
  return RecordsToPoints(*records, ctx_->deviceMgr.get(), addr_, logger, client_.lock());
}

Result<DeviceSession::CommandBytes> DeviceSession::command(const log::Logger& logger,
                                                           const std::string& head,
                                                           const std::string& serialNo,
                                                           const std::string& table,
                                                           const std::string& customId,
                                                           const Command& cmd) {
  const Json cmdJson = CommandToJson(cmd);
  auto vm = commandVM();
  if (!vm) return std::unexpected(vm.error());
  script::ScriptVM& commandVM = **vm;
  const script::EngineLock hold(commandVM.runtime());
  auto v = commandVM.CallWithClient(
      {script::Arg(serialNo), script::Arg(table), script::Arg(customId), script::Arg(cmdJson)});
  if (!v) {
    logger.Warnf("{}执行指令脚本失败, 脚本参数 '{}', {}", head, V(GoValue::FromJson(cmdJson)),
                 v.error());
    return FailWrap("执行指令脚本失败", v.error());
  }
  if (!v->IsValid()) {
    logger.Warnf("{}指令脚本未返回有效数据, 请确保指令脚本返回有效的 Buffer 对象", head);
    return CommandBytes{};
  }
  if (v->IsBuffer()) {
    auto bytes = commandVM.BufferToBytes(*v);
    if (!bytes) {
      logger.Warnf("{}指令脚本返回值不是有效的 buffer 对象, {}", head, bytes.error());
      return FailWrap("指令脚本返回值不是有效的 buffer 对象", bytes.error());
    }
    return CommandBytes{std::move(*bytes)};
  }
  const std::string text = v->ToString();
  logger.Warnf("{}指令脚本返回值不是 Buffer 对象, 指令脚本返回值为 {}, 将作为错误信息返回", head,
               v->IsString() ? text : script::ExportText(v->ctx(), v->ref()));
  return Fail(text);
}

Status DeviceSession::connectionState(bool state) {
  if (auto r = connectionVM_->CallWithClient({script::Arg(state)}); !r) {
    NewLoggerWithGroup({WithModule(std::string(kModuleConn))})
        .Errorf("执行连接处理脚本失败, 最新连接状态为 {}, {}", state, r.error());
    return Fail(r.error());
  }
  return Ok();
}

}  // namespace tsd::driver
