// The configuration form document and the five default scripts it offers for a new instance.
//
// The document is the object literal the platform's form builder evaluates, wrapped in parentheses
// and with trailing commas it tolerates; its keys are the keys of the instance configuration, so
// what a user fills in comes back in the start request. The fixed pieces below are kept exactly as
// the platform has always received them (tabs, member order, trailing commas); the scripts go in
// between as JSON strings.
#include "driver/schema.h"

#include "common/json.h"

namespace tsd::driver {
// The raw string opens with a line break, so the text offered in the form starts with an empty
// line before the script's comment. Being a sample, the script ignores buffer and returns the same
// single reading for each packet: temp 23.17 and humidity 45.3, stamped with the current time in
// milliseconds. An author has to replace id and table with those of a real device and take the
// values from buffer. The text inside the literal is what users see, so any edit here changes the
// form document.
const std::string_view kDefaultParseScript = R"js(
/**
 * 数据处理脚本: 处理由拆包处理脚本切分出的一个完整数据包, 把它解析为平台设备的数据点的值.
 *
 * @param client 客户端对象, 代表当前的 TCP 连接
 * @param buffer Buffer, 拆包处理脚本切分出的一个完整数据包
 * @returns 数组或 undefined. 返回 undefined 或空数组表示没有解析出任何数据.
 *   数组的每个元素是一个对象:
 *   {
 *     id: "设备标识",       // 必须等于设备的资产编号或自定义标识; 设备配置了自定义标识时必须是自定义标识
 *     table: "表标识",      // 可选. 不填时在使用本驱动实例的所有表中查找设备, 设备出现在多个表中时视为错误
 *     cid: "子资产标识",    // 可选
 *     time: 1700000000000,  // 可选. 数据采集时间, 毫秒时间戳, 不填时为当前时间
 *     values: {             // 数据点标识 => 数据点的值
 *       "temp": 23.17
 *     }
 *   }
 */
function handler(client, buffer) {
    return [
        {
            id: "smoke_sensor_001",
            table: "smoke_sensor",
            cid: "",
            time: new Date().getTime(),
            values: {
                "temp": 23.17,
                "humidity": 45.3
            }
        }
    ];
}
)js";
// Traced with its numbers, the sample result makes bytes 0 to 127 the packet and starts the next
// one at byte 130, so bytes 128 and 129 belong to neither; next may therefore lie beyond start +
// length, for instance to step over a trailer. The answer is fixed and does not depend on buffer,
// so it only shows the shape of the result. A real script works out length from the data and
// returns undefined while a packet is incomplete.
const std::string_view kDefaultSplitScript = R"js(
/**
 * 拆包处理脚本: 从接收到的字节流中提取出完整的数据包, 或丢弃无效的数据.
 *
 * @param client 客户端对象, 代表当前的 TCP 连接
 * @param buffer Buffer, 已接收但尚未处理的数据
 * @returns 对象或 undefined:
 *   {
 *     package: {
 *       start: 0,     // 数据包在已接收数据中的起始位置
 *       length: 128,  // 数据包的长度
 *       next: 130     // 下一个数据包的起始位置
 *     },
 *     drop: 0         // 丢弃已接收数据的前 N 个字节, 用于跳过无效的数据
 *   }
 *   同时返回 package 和 drop 时只执行丢弃, 然后对剩余的数据再次调用本脚本.
 *   返回 undefined 表示数据还不完整, 需要等待更多数据.
 */
function handler(client, buffer) {
    return {
        package: {
            start: 0,
            length: 128,
            next: 130
        },
        drop: 0
    };
}
)js";
// Each write offset is the previous offset plus the previous field's width: 0, 1, 2, 4, 8, 10.
// Widening one field means moving all those after it and checking the size given to Buffer.alloc.
// The BE calls put the high byte first, so 0x0009 goes out as 00 09 and 0x12345678 as 12 34 56 78.
// The sample uses none of its arguments; a real script would build the bytes from command.
const std::string_view kDefaultCommandScript = R"js(
/**
 * 指令处理脚本: 把平台下发的指令转换为要发送给设备的字节.
 *
 * @param client   客户端对象, 代表设备所在的 TCP 连接
 * @param serialNo 平台为本次指令执行生成的流水号, 上报指令执行结果时使用
 * @param table    表标识
 * @param deviceId 设备标识 (设备配置了自定义标识时为自定义标识)
 * @param command  指令对象: { id, name, ops: [{ value }], params: { ... } }
 * @returns 返回 Buffer 时把它发送给客户端; 返回字符串时把它作为错误信息返回给平台.
 */
function handler(client, serialNo, table, deviceId, command) {
    const buf = Buffer.alloc(12);
    buf.writeUInt8(0x68, 0);          // 帧头
    buf.writeUInt8(0x01, 1);          // 指令类型
    buf.writeUInt16BE(0x0009, 2);     // 长度
    buf.writeUInt32BE(0x12345678, 4); // 数据
    buf.writeUInt16BE(0x1234, 8);     // 校验和 (占位)
    buf.writeUInt8(0x16, 10);         // 帧尾
    return buf;
}
)js";
// Both branches are empty, so the default does nothing on connect or disconnect. It still has a
// use: the form lists connectionHandler as required, and this gives the user a valid handler to
// keep or extend.
const std::string_view kDefaultConnectionScript = R"js(
/**
 * 连接处理脚本: 客户端连接到驱动或连接断开时执行.
 *
 * @param client 客户端对象, 代表当前的 TCP 连接
 * @param state  true: 已连接; false: 已断开
 */
function handler(client, state) {
    if (state) {
        // 客户端已连接
    } else {
        // 客户端已断开
    }
}
)js";
// Unlike the other four defaults, this one belongs to an entry of the timers array, so it is
// offered once per timer and not once per instance. It sends the four bytes of "ping" to each
// client in turn; an empty array makes the loop do nothing.
const std::string_view kDefaultTimerScript = R"js(
/**
 * 定时器脚本: 按照 cron 表达式定期执行. 没有客户端连接到驱动时不会执行.
 *
 * @param clients 当前所有已打开的 TCP 连接的客户端对象数组
 */
function handler(clients) {
    for (let i = 0; i < clients.length; i++) {
        clients[i].send(Buffer.from("ping"));
    }
}
)js";
namespace {
// The document between the scripts, in order.
const std::string_view kPieces[] = {
    R"doc(({
	"title": "TCP-Server",
	"key": "tcp-server-driver",
	"driver": {
		"properties": {
			"settings": {
				"title": "实例配置",
				"type": "object",
				"required": ["parseHandler", "splitHandler", "commandHandler", "connectionHandler"],
				"properties": {
					"delayStart": {
						"type": "number",
						"title": "延时启动(ms)",
						"description": "驱动启动或重启时, 延时多久后才开接受连接. 单位: ms, 默认: 0"
					},
					"bufferSize": {
						"type": "number",
						"title": "缓存冲大小(byte)",
						"description": "每个 TCP 连接的缓冲区大小, 默认 4096. 建议设置为最大数据包长度的 3 倍"
					},
					"parseHandler": {
						"type": "string",
						"title": "数据处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "处理由 '拆包处理脚本' 得到的完整数据包. 函数名必须为 'handler'",
						"defaultScript": )doc",
    R"doc(
					},
					"splitHandler": {
						"type": "string",
						"title": "拆包处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "从字节流中提取出完整的数据包, 或丢弃部分数据. 函数名必须为 'handler'",
						"defaultScript": )doc",
    R"doc(
					},
					"commandHandler": {
						"type": "string",
						"title": "指令处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "将指令内容转换为字节数组. 函数名必须为 'handler'",
						"defaultScript": )doc",
    R"doc(
					},
					"connectionHandler": {
						"type": "string",
						"title": "连接处理脚本",
						"fieldType": "deviceScriptEdit",
						"description": "当客户端连接到驱动或连接断开时的处理脚本. 函数名必须为 'handler'",
						"defaultScript": )doc",
    R"doc(
					},
					"timers": {
						"type": "array",
						"title": "定时器",
						"items": {
							"type": "object",
							"title": "定时器",
							"description": "用于定期的执行一些动作, 例如: 定期发送心跳信息. 当没有客户端连接到驱动时, 不会执行定时器",
							"required": ["cron", "script"],
							"properties": {
								"enabled": {
									"type": "boolean",
									"title": "开启定时器",
									"description": "开启定时器, 驱动会定期执行脚本",
								},
								"cron": {
									"type": "string",
									"title": "执行周期",
									"description": "cron 表达式"
								},
								"script": {
									"type": "string",
									"title": "脚本",
									"fieldType": "deviceScriptEdit",
									"description": "定期执行的脚本",
									"defaultScript": )doc",
    R"doc(
								},
							}
						}
					},
				}
			},
		}
	},
	"model": {
		"properties": {
			"settings": {
				"title": "模型配置",
				"type": "object",
				"properties": {
					"network": {
						"type": "object",
						"title": "通讯监控参数",
						"properties": {
							"timeout": {
								"title": "通讯超时时间(s)",
								"description": "经过多长时间仪表还没有任何数据上传，认定为通讯故障，默认为周期的3倍",
								"type": "number"
							}
						}
					}
				},
				"required": ["parseHandler", "splitHandler", "commandHandler", "connectionHandler"]
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"id": {
							"type": "string",
							"title": "标识"
						},
						"name": {
							"type": "string",
							"title": "名称"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			},
			"commands": {
				"title": "命令",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"title": "指令",
							"type": "array",
							"items": {
								"type": "object",
								"properties": {
									"value": {
										"type": "string",
										"title": "发送内容",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
									}
								},
								"required": ["value"]
							}
						}
					}
				}
			}
		}
	},
	"device": {
		"properties": {
			"settings": {
				"title": "设备配置",
				"type": "object",
				"properties": {
					"customID": {
						"type": "string",
						"title": "设备标识"
					}
				}
			},
			"tags": {
				"title": "数据点",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "名称"
						},
						"id": {
							"type": "string",
							"title": "标识"
						},
						"unit": {
							"type": "string",
							"title": "单位"
						}
					},
					"required": ["id", "name"]
				}
			},
			"commands": {
				"title": "命令",
				"type": "array",
				"items": {
					"type": "object",
					"properties": {
						"name": {
							"type": "string",
							"title": "name"
						},
						"form": {
							"type": "array",
							"title": "表单项",
							"items": {}
						},
						"ops": {
							"title": "指令",
							"type": "array",
							"items": {
								"type": "object",
								"properties": {
									"value": {
										"type": "string",
										"title": "发送内容",
										"description": "要发送的数据内容, 实际发送内容为该内容经过命令发送脚本处理后的结果"
									}
								},
								"required": ["value"]
							}
						}
					},
					"required": []
				}
			}
		}
	}
}))doc",
};

// Joins the document by alternating fixed pieces and scripts: piece 0, parse script, piece 1,
// split script, and so on to piece 5, which closes the form. The result keeps the outer
// parentheses and trailing commas of the pieces, so a strict JSON parser will reject it.
std::string BuildSchema() {
  // The order must match the "defaultScript" gaps in kPieces. Swapping two entries still compiles
  // and gives a well-formed document, but offers a script under the wrong field.
  const std::string_view scripts[] = {kDefaultParseScript, kDefaultSplitScript, kDefaultCommandScript,
                                      kDefaultConnectionScript, kDefaultTimerScript};
  std::string doc(kPieces[0]);
  // Five scripts need six pieces, since text stands on both sides of each script. The last pass, i
  // = 4, appends kPieces[5]. Adding a script without splitting a piece at the new gap would read
  // past the end of kPieces.
  for (size_t i = 0; i < std::size(scripts); ++i) {
    // The pieces stop before the opening quote and resume after the closing one, so the quotes
    // have to come from this call. The escaping matters too: the scripts contain line breaks and
    // double quotes, which would end or break the string literal if copied as they are.
    AppendJsonString(doc, scripts[i]);
    doc.append(kPieces[i + 1]);
  }
  return doc;
}

}  // namespace

// Returns a reference to one shared, read-only string that lives until the program's static
// objects are destroyed, so callers need not copy it.
const std::string& SchemaDocument() {
  // The first call builds the text and later calls reuse it. C++ guarantees that concurrent first
  // calls wait for a single initialisation, so no lock is needed here.
  static const std::string doc = BuildSchema();
  return doc;
}

}  // namespace tsd::driver
