#include "driver/tcp_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/gofmt.h"
#include "common/strings.h"
#include "driver/client_object.h"
#include "driver/device_mgr.h"
#include "driver/logging.h"
#include "log/log.h"
#include "script/engine/engine_lock.h"
#include "sdk/app.h"
#include "sdk/config.h"

namespace tsd::driver {

namespace {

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

sdk::Value ToSdkValue(const Json& j) {
  if (j.is_number()) return sdk::Value(j.get<double>());
  if (j.is_string()) return sdk::Value(j.get<std::string>());
  if (j.is_boolean()) return sdk::Value(j.get<bool>());
  return sdk::Value(j);
}

std::string PackageV(const script::builtin::Package& p) {
  return fmt::format("{{{} {} {}}}", p.Start, p.Length, p.Next);
}

GoValue ParseResultV(const ParseResult& r) {
  return GoStruct({{"Table", r.Table},
                   {"ID", r.ID},
                   {"CID", r.CID},
                   {"Time", r.Time},
                   {"Values", GoValue::FromJson(r.Values)}});
}

GoValue DeviceV(const Device& d) {
  return GoStruct({{"Id", d.Id}, {"TableId", d.TableId}, {"Name", d.Name}});
}

GoValue FieldsV(const std::vector<sdk::Field>& fields) {
  GoValue::List out;
  for (const auto& f : fields) {
    auto value = sdk::EncodeValue(f.Value);
    out.emplace_back(GoStruct({{"Tag", GoStruct({{"ID", f.Tag.ID}, {"Name", f.Tag.Name}})},
                               {"Value", value ? *value : std::string()}}));
  }
  return GoValue(std::move(out));
}

}  // namespace

std::string FormatBytes(std::span<const uint8_t> data) {
  std::string out = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(' ');
    out += std::to_string(data[i]);
  }
  out.push_back(']');
  return out;
}

std::shared_ptr<script::ScriptHost> NewScriptHost(std::shared_ptr<const ClientContext> ctx) {
  return std::make_shared<clientHost>(std::move(ctx));
}

Result<std::vector<ParseResult>> DecodeParseResults(const Json& j) {
  if (j.is_null()) return std::vector<ParseResult>{};
  if (!j.is_array()) {
    return Fail(fmt::format("json: cannot unmarshal {} into Go value of type []ParseResult",
                            JsonKindName(j)));
  }
  std::vector<ParseResult> out;
  out.reserve(j.size());
  for (const Json& e : j) {
    ParseResult r;
    if (!e.is_null()) {
      if (!e.is_object()) {
        return Fail(fmt::format("json: cannot unmarshal {} into Go value of type ParseResult",
                                JsonKindName(e)));
      }
      JsonObjectReader rd(e, "ParseResult");
      Status st = rd.ReadString("table", r.Table);
      if (st) st = rd.ReadString("id", r.ID);
      if (st) st = rd.ReadString("cid", r.CID);
      if (st) st = rd.ReadInt("time", r.Time);
      if (!st) return std::unexpected(st.error());
      if (const Json* v = rd.Find("values"); v && !v->is_null()) {
        if (!v->is_object()) return Fail(rd.TypeError("values", *v, "map[string]interface {}"));
        r.Values = *v;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::shared_ptr<TcpClient>> TcpClient::newClient(std::shared_ptr<const ClientContext> ctx,
                                                        std::string clientId, int fd, PeerAddr peer,
                                                        int64_t bufferSize,
                                                        const script::Scripts& scripts,
                                                        CloseHandler closeHandler) {
  std::shared_ptr<TcpClient> c(new TcpClient());
  c->ctx_ = ctx;
  c->clientId_ = std::move(clientId);
  c->fd_ = fd;
  c->peer_ = std::move(peer);
  c->addr_ = c->peer_.v6 ? fmt::format("[{}]:{}", c->peer_.host, c->peer_.port)
                         : fmt::format("{}:{}", c->peer_.host, c->peer_.port);
  c->maxBufferSize_ = bufferSize > 0 ? bufferSize : 4096;
  c->closeHandler_ = std::move(closeHandler);

  const auto host = NewScriptHost(ctx);
  auto parse = script::NewScriptVM(host, script::kModuleParse, scripts.parserProgram,
                                   script::ParseOptions());
  if (!parse) return FailWrap("解析数据处理脚本失败", parse.error());
  c->parseVM_ = *parse;
  // All four runtimes of a connection share one context group.
  const auto group = c->parseVM_->runtime().group();
  auto split = script::NewScriptVM(host, script::kModuleSplit, scripts.splitProgram,
                                   script::SplitOptions(), group);
  if (!split) return FailWrap("解析数据包拆分脚本失败", split.error());
  c->splitVM_ = *split;
  auto command = script::NewScriptVM(host, script::kModuleCommand, scripts.commandProgram,
                                     script::CommandOptions(), group);
  if (!command) return FailWrap("解析指令处理脚本失败", command.error());
  c->commandVM_ = *command;
  auto conn = script::NewScriptVM(host, script::kModuleConnection, scripts.connectionProgram,
                                  script::ConnectionOptions(), group);
  if (!conn) return FailWrap("解析连接处理脚本失败", conn.error());
  c->connectionVM_ = *conn;
  return c;
}

TcpClient::~TcpClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status TcpClient::init() {
  const auto self = shared_from_this();
  for (auto* vm : {parseVM_.get(), splitVM_.get(), commandVM_.get(), connectionVM_.get()}) {
    if (auto st = SetClient(*vm, self); !st) return st;
  }
  handleConnStateChanged(true);
  std::thread([self] { self->receive(); }).detach();
  return Ok();
}

std::string TcpClient::remoteAddr() const { return addr_; }

std::string TcpClient::remoteIp() const { return peer_.host; }

Status TcpClient::writeAll(std::span<const uint8_t> data, size_t& written) {
  written = 0;
  if (fd_ < 0) {
    return Fail(fmt::format("write tcp {}: use of closed network connection", remoteAddr()));
  }
  while (written < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + written, data.size() - written, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      if (cleared_.load()) {
        return Fail(fmt::format("write tcp {}: use of closed network connection", remoteAddr()));
      }
      return Fail(fmt::format("write tcp {}: {}", remoteAddr(), std::strerror(err)));
    }
    written += size_t(n);
  }
  return Ok();
}

Status TcpClient::send(std::span<const uint8_t> data) {
  std::lock_guard lock(writeLock_);
  if (cleared_.load()) return Fail("连接已断开");
  size_t written = 0;
  if (auto st = writeAll(data, written); !st) {
    close();
    return st;
  }
  return Ok();
}

void TcpClient::close() {
  // Only wakes the receive thread: the descriptor stays valid until that thread releases it.
  const bool wasCleared = cleared_.exchange(true);
  std::lock_guard fdLock(fdLock_);
  const int fd = fd_;
  if (wasCleared || fd < 0 || ::shutdown(fd, SHUT_RDWR) != 0) {
    const std::string why = (wasCleared || fd < 0) ? "use of closed network connection"
                                                    : std::strerror(errno);
    NewLoggerWithGroup({WithModule(std::string(kModuleConn))})
        .Errorf("关闭连接错误, close tcp {}: {}", remoteAddr(), why);
  }
}

void TcpClient::handleConnStateChanged(bool state) {
  if (auto r = connectionVM_->CallWithClient({script::Arg(state)}); !r) {
    NewLoggerWithGroup({WithModule(std::string(kModuleConn))})
        .Errorf("执行连接处理脚本失败, 最新连接状态为 {}, {}", state, r.error());
  }
}

Result<std::optional<script::builtin::Result>> TcpClient::createSplitResult(
    const script::Value& obj) {
  using R = std::optional<script::builtin::Result>;
  const script::Value drop = obj.Get("drop");
  if (drop.IsValid()) {
    const int64_t d = drop.ToInteger();
    if (d > 0) return R(script::builtin::Result{std::nullopt, d});
  }
  const script::Value pkg = obj.Get("package");
  if (!pkg.IsValid()) return R();
  auto p = splitVM_->ToObject(pkg);
  if (!p) return std::unexpected(p.error());
  const script::Value start = p->Get("start"), length = p->Get("length"), next = p->Get("next");
  if (start.IsUndefined() || length.IsUndefined() || next.IsUndefined()) {
    return Fail(fmt::format(
        "拆包结果不正确, package 对象中缺少字段 'start'、'length' 或 'next', {}",
        script::ExportText(p->ctx(), p->ref())));
  }
  script::builtin::Package out{start.ToInteger(), length.ToInteger(), next.ToInteger()};
  if (out.Start >= 0 && out.Length > 0 && out.Next > 0) {
    return R(script::builtin::Result{out, 0});
  }
  return R();
}

Result<std::optional<script::builtin::Result>> TcpClient::split(std::span<const uint8_t> pending) {
  using R = std::optional<script::builtin::Result>;
  // One hold of the engine for the call and the reading of its result.
  const script::EngineLock hold(splitVM_->runtime());
  auto v = splitVM_->CallWithClient({script::Arg(pending)});
  if (!v) return std::unexpected(v.error());
  if (!v->IsValid()) return R();
  auto obj = splitVM_->ToObject(*v);
  if (!obj) return std::unexpected(obj.error());
  return createSplitResult(*obj);
}

Result<SplitStep> TcpClient::splitFunc(std::span<const uint8_t> pending, bool atEOF) {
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
  step.packet.emplace(pending.begin() + p.Start, pending.begin() + p.Start + p.Length);
  return step;
}

void TcpClient::handlePacket(const log::Logger& logger, std::span<const uint8_t> packet) {
  if (packet.empty()) return;
  const std::string addr = remoteAddr();
  if (logger.Enabled(log::Level::Debug)) {
    logger.Debugf("接收数据: 客户端={}. 从客户端接收到数据, {}", addr, FormatBytes(packet));
  }
  auto points = parse(packet);
  if (!points) {
    logger.Errorf("接收数据: 客户端={}. 解析客户端数据失败, {}", addr, points.error());
    return;
  }
  if (points->empty()) {
    logger.Debugf("接收数据: 客户端={}. 客户端数据解析结果为空", addr);
    return;
  }
  for (const auto& p : *points) {
    if (auto st = ctx_->app ? ctx_->app->WritePoints(Context::Background(), p)
                            : Status(Fail("no application"));
        !st) {
      logger.Errorf("接收数据: 客户端={}. 上报数据失败, {}, {}", addr,
                    PlusV(GoStruct({{"Table", p.Table}, {"ID", p.ID}, {"CID", p.CID}})),
                    st.error());
    }
  }
}

void TcpClient::receive() {
  const auto self = shared_from_this();
  struct Cleanup {
    TcpClient& c;
    ~Cleanup() {
      if (c.ctx_->deviceMgr) (void)c.ctx_->deviceMgr->ClearClient(c.shared_from_this());
      c.ended_.store(true);
      if (c.closeHandler_) c.closeHandler_(c.clientId_);
    }
  } cleanup{*this};

  const auto logger = NewLoggerWithGroup({WithModule(std::string(kModuleConn))});
  const std::string addr = remoteAddr();
  logger.Infof("接收数据: 客户端={}. 开始接收客户端的数据", addr);

  // One buffer for the life of the connection; the pending run is [start, end).
  std::vector<uint8_t> buf(static_cast<size_t>(maxBufferSize_));
  size_t start = 0, end = 0;
  bool eof = false;
  std::optional<Error> stopErr;
  std::optional<Error> readErr;
  while (!stopErr) {
    // Cut every packet the pending bytes hold.
    bool finished = false;
    while (end > start || eof) {
      auto step = splitFunc(std::span<const uint8_t>(buf.data() + start, end - start), eof);
      if (!step) {
        stopErr = step.error();
        break;
      }
      if (step->last) {
        finished = true;
        break;
      }
      if (step->advance < 0 || step->advance > int64_t(end - start)) {
        stopErr = Error(fmt::format("拆包结果无效: 消耗 {} 字节, 待处理数据 {} 字节",
                                    step->advance, end - start));
        break;
      }
      start += size_t(step->advance);
      if (step->packet) handlePacket(logger, *step->packet);
      if (step->advance == 0 && !step->packet) {
        if (eof) finished = true;  // nothing more will ever arrive
        break;
      }
      if (start == end && !eof) {
        start = end = 0;
        break;
      }
    }
    if (stopErr || finished) break;
    if (eof) break;

    if (start > 0 && (end == buf.size() || start > buf.size() / 2)) {
      std::memmove(buf.data(), buf.data() + start, end - start);
      end -= start;
      start = 0;
    }
    if (end == buf.size()) {
      stopErr = Error(fmt::format("待处理数据超出接收缓冲区大小 {} byte", buf.size()));
      break;
    }
    const ssize_t n = ::recv(fd_, buf.data() + end, buf.size() - end, 0);
    if (n > 0) {
      end += size_t(n);
    } else if (n == 0 || errno != EINTR) {
      if (cleared_.load()) {
        readErr = Error(fmt::format("read tcp {}: use of closed network connection", addr));
      } else if (n < 0) {
        readErr = Error(fmt::format("read tcp {}: {}", addr, std::strerror(errno)));
      }
      eof = true;
    }
  }
  if (!stopErr && readErr) stopErr = readErr;
  if (stopErr) logger.Errorf("接收数据: 客户端={}. 从客户端读取数据异常, {}", addr, *stopErr);
  logger.Infof("接收数据: 客户端={}. 停止从客户端接收数据", addr);

  {
    std::lock_guard lock(writeLock_);
    std::lock_guard fdLock(fdLock_);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
      fd_ = -1;
    }
  }
  handleConnStateChanged(false);
}

Result<std::vector<sdk::Point>> TcpClient::parse(std::span<const uint8_t> packet) {
  const auto logger = NewLoggerWithParent(ctx_->ctx, {WithModule(std::string(kModuleParse))});
  const std::string addr = remoteAddr();
  if (logger.Enabled(log::Level::Debug)) {
    logger.Debugf("数据处理: 从客户端 '{}' 接收到数据, {}", addr, FormatBytes(packet));
  }
  // One hold of the engine for the call and the export of its result (publishing comes later,
  // in handlePacket, without it).
  const script::EngineLock hold(parseVM_->runtime());
  auto v = parseVM_->CallWithClient({script::Arg(packet)});
  if (!v) {
    logger.Warnf("数据处理: 客户端={}. 数据处理脚本执行失败, 接收到的数据 {}, {}", addr,
                 FormatBytes(packet), v.error());
    return std::unexpected(v.error());
  }
  std::vector<sdk::Point> points;
  if (!v->IsValid()) {
    logger.Warnf(
        "数据处理: 客户端={}. 数据处理脚本未返回有效数据, 接收到的数据 {}, 数据处理脚本返回结果 {}",
        addr, FormatBytes(packet), script::ExportText(v->ctx(), v->ref()));
    return points;
  }
  const Json exported = v->Export();
  auto records = DecodeParseResults(exported);
  if (!records) {
    logger.Warnf("数据处理: 客户端={}. 解析数据处理脚本返回结果失败, 返回结果 '{}', {}", addr,
                 V(GoValue::FromJson(exported)), records.error());
    return FailWrap("解析数据处理脚本返回结果失败", records.error());
  }
  if (records->empty()) {
    logger.Debugf("数据处理: 客户端={}. 数据处理脚本返回结果为空, {}", addr,
                  V(GoValue::FromJson(exported)));
    return points;
  }
  const auto& mgr = ctx_->deviceMgr;
  for (const ParseResult& r : *records) {
    std::string table(TrimSpace(r.Table));
    const std::string customId(TrimSpace(r.ID));
    if (customId.empty()) {
      logger.Warnf("数据处理: 客户端={}. 数据处理脚本返回结果中缺少 id 字段,  {}", addr,
                   PlusV(ParseResultV(r)));
      continue;
    }
    DevicePtr device;
    if (!r.Table.empty()) {
      device = mgr ? mgr->GetDeviceOfTable(table, customId) : nullptr;
      if (!device) {
        logger.Warnf("数据处理: 客户端={}. 未在设备表 '{}' 中找到设备 '{}'", addr, table, customId);
        continue;
      }
      if (logger.Enabled(log::Level::Debug)) {
        logger.Debugf("数据处理: 客户端={}. 在设备表 '{}' 中找到自定义标识为 '{}' 的设备, {}", addr,
                      table, customId, PlusV(DeviceV(*device)));
      }
    } else {
      const auto found = mgr ? mgr->GetDeviceByCustomId(customId) : std::vector<DevicePtr>{};
      if (found.empty()) {
        logger.Warnf("数据处理: 客户端={}. 未找到自定义标识为 '{}' 的设备", addr, customId);
        continue;
      }
      if (found.size() > 1) {
        GoValue::List l;
        for (const auto& d : found) l.push_back(DeviceV(*d));
        logger.Warnf("数据处理: 客户端={}. 根据自定义标识 '{}' 找到多个设备, {}", addr, customId,
                     PlusV(GoValue(std::move(l))));
        continue;
      }
      device = found[0];
      table = device->TableId;
      if (logger.Enabled(log::Level::Debug)) {
        logger.Debugf("数据处理: 客户端={}. 根据自定义标识 '{}' 找到对应设备, {}", addr, customId,
                      PlusV(DeviceV(*device)));
      }
    }
    if (!r.Values.is_object() || r.Values.empty()) {
      logger.Warnf("数据处理: 客户端={},. 数据脚本返回数据中的 values 字段内容为空, {}", addr,
                   PlusV(ParseResultV(r)));
      continue;
    }
    std::vector<sdk::Field> fields;
    for (const sdk::Tag& tag : device->Config.Tags) {
      const auto it = r.Values.find(tag.ID);
      if (it == r.Values.end()) {
        logger.Debugf("数据处理: 设备表={},设备={},客户端={}. 数据处理脚本中未返回数据点 '{}' 的数据",
                      table, device->Id, addr, tag.ID);
        continue;
      }
      fields.push_back(sdk::Field{tag, ToSdkValue(*it)});
    }
    if (logger.Enabled(log::Level::Debug)) {
      logger.Debugf("数据处理: 设备表={},设备={},客户端={}. 上报设备数据, {}", table, device->Id,
                    addr, PlusV(FieldsV(fields)));
    }
    if (fields.empty()) {
      logger.Warnf("数据处理: 设备表={},设备={},客户端={}. 未从 values 字段中解析出有效数据, {}",
                   table, device->Id, addr, PlusV(ParseResultV(r)));
      continue;
    }
    sdk::Point p;
    p.Table = table;
    p.ID = device->Id;
    p.CID = r.CID;
    p.Fields = std::move(fields);
    p.UnixTime = r.Time;
    p.FieldTypes = std::map<std::string, std::string>{};
    points.push_back(std::move(p));
    if (auto st = mgr->ReportWithTable(shared_from_this(), table, customId); !st) {
      logger.Warnf(
          "数据处理: 设备表={},设备={},客户端={}. 更新设备最新上报数据的客户端信息失败, {}", table,
          device->Id, addr, st.error());
    }
  }
  if (points.empty()) return Fail("数据脚本返回结果全部解析失败");
  return points;
}

Status TcpClient::sendCommand(const Context& ctx, const std::string& serialNo,
                              const std::string& table, const std::string& device,
                              const Command& cmd) {
  const auto logger = log::WithContext(ctx);
  const auto customId =
      ctx_->deviceMgr ? ctx_->deviceMgr->GetCustomIdByTableAndDeviceId(table, device) : std::nullopt;
  if (!customId) return Fail("未找到设备的自定义标识");
  const std::string head =
      fmt::format("执行指令: 设备表={},设备={},serialNo={}. ", table, device, serialNo);
  logger.Debugf("{}设备自定义标识为 '{}'", head, *customId);
  const Json cmdJson = CommandToJson(cmd);

  // The command runtime is entered by one command at a time.
  std::lock_guard run(commandLock_);
  auto v = commandVM_->CallWithClient(
      {script::Arg(serialNo), script::Arg(table), script::Arg(*customId), script::Arg(cmdJson)});
  if (!v) {
    logger.Warnf("{}执行指令脚本失败, 脚本参数 '{}', {}", head, V(GoValue::FromJson(cmdJson)),
                 v.error());
    return FailWrap("执行指令脚本失败", v.error());
  }
  if (!v->IsValid()) {
    logger.Warnf("{}指令脚本未返回有效数据, 请确保指令脚本返回有效的 Buffer 对象", head);
    return Ok();
  }
  if (v->IsBuffer()) {
    auto bytes = commandVM_->BufferToBytes(*v);
    if (!bytes) {
      logger.Warnf("{}指令脚本返回值不是有效的 buffer 对象, {}", head, bytes.error());
      return FailWrap("指令脚本返回值不是有效的 buffer 对象", bytes.error());
    }
    logger.Infof("{}最终发送数据 {}", head, FormatBytes(*bytes));
    std::lock_guard lock(writeLock_);
    if (cleared_.load()) {
      logger.Warnf("{}客户端连接未创建或已断开", head);
      return Fail("客户端连接未创建或已断开");
    }
    logger.Infof("{}开始发送数据", head);
    size_t written = 0;
    if (auto st = writeAll(*bytes, written); !st) return st;
    logger.Infof("{}指令数据已发送, 实际数据长度 {} byte, 发送 {} byte", head, bytes->size(),
                 written);
    return Ok();
  }
  const std::string text = v->ToString();
  logger.Warnf("{}指令脚本返回值不是 Buffer 对象, 指令脚本返回值为 {}, 将作为错误信息返回", head,
               v->IsString() ? text : script::ExportText(v->ctx(), v->ref()));
  return Fail(text);
}

}  // namespace tsd::driver
