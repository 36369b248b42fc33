/*
 * Supplies a fixed set of sample records, written out in the code and built anew on each call,
 * with no state kept between calls.
 */
#include "demo_data.h"

namespace brenmoor::service {

// The caller owns the returned vector and may change it without affecting a later call. The
// entries follow no order by identifier or time, so code that needs one must sort them.
std::vector<Record> demo_records() {
    // The values are matched to Record's fields by position, so a change in the order of those
    // fields must be repeated in each row. The number and the note have to agree: notes beside 0
    // name something still open or risky, as with the SSH entry waiting for a second check, and
    // those beside -1 give grounds for refusal. A "\n" inside a note makes it span several lines.
    return {
        {"com.example.markdown-preview", "Markdown 预览", 1, "2026-11-02T03:15:00Z",
         "实时渲染 Markdown 文档，支持表格和数学公式。\n已审查 2.3.1 版源码。"},
        {"com.example.git-blame-inline", "行内 Git 追溯", 1, "2026-10-28T08:42:10Z",
         "在编辑器行尾显示最近一次提交的作者和时间。"},
        {"org.opencode.spell-checker", "拼写检查", 1, "2026-09-14T01:05:33Z",
         "离线词典，不上传任何文本。"},
        {"io.github.zhangwei.theme-ink", "水墨主题", 1, "2026-08-30T12:20:00Z", ""},
        {"com.example.remote-ssh", "远程 SSH 开发", 0, "2026-11-20T06:00:00Z",
         "需要读取 ~/.ssh 目录。\n权限范围较大，等待安全组复核。\n联系人：李娜"},
        {"net.devtools.http-client", "HTTP 请求调试", 1, "2026-07-19T09:31:45Z",
         "请求记录只保存在本机。"},
        {"com.acme.ai-autocomplete", "智能补全助手", -1, "2026-11-11T14:02:09Z",
         "会把当前文件内容发送到第三方服务器，且无法关闭。\n已于 11 月列入禁用名单。"},
        {"org.sample.csv-viewer", "CSV 表格查看器", 1, "2026-06-03T02:47:00Z",
         "大文件（100 MB 以上）打开较慢，功能无安全问题。"},
        {"io.github.chenjing.pomodoro", "番茄钟", -2, "2026-12-01T10:10:10Z", ""},
        {"com.example.docker-tools", "Docker 工具集", 0, "2026-10-05T07:25:18Z",
         "调用本机 docker 守护进程。\n尚未确认是否会执行任意镜像命令。"},
        {"cn.tools.pinyin-search", "拼音搜索", 1, "2026-05-22T11:11:11Z",
         "支持全拼与首字母搜索文件名。"},
        {"com.freeware.crypto-miner-helper", "算力助手", -1, "2026-09-09T09:09:09Z",
         "后台占用大量 CPU，疑似挖矿程序。\n发布者账号已被封禁。\n请勿安装。"},
        {"org.opencode.yaml-lint", "YAML 校验", 1, "2026-04-16T05:55:00Z", ""},
        {"io.github.liuyang.translate", "划词翻译", 0, "2026-11-29T15:40:00Z",
         "选中文本会发送到在线翻译接口，隐私政策待确认。"},
        {"com.example.todo-highlight", "TODO 高亮", 1, "2026-03-08T00:30:00Z",
         "高亮 TODO、FIXME 等注释关键字。"},
        {"net.unknown.fast-download", "极速下载", -1, "2026-10-31T23:59:59Z",
         "安装包内含未签名的可执行文件。\n杀毒软件报毒。"},
        {"com.example.sql-formatter", "SQL 格式化", -2, "2026-12-10T04:04:04Z",
         "新提交，尚未审查。"},
        {"org.sample.image-preview", "图片预览", 1, "2026-02-14T13:14:00Z",
         "在悬停提示中显示图片缩略图。"},
        {"io.github.wangfang.clipboard-history", "剪贴板历史", 0, "2026-11-18T02:22:22Z",
         "会在本地保存剪贴板内容，可能包含密码。\n建议默认关闭同步功能。"},
        {"com.example.regex-tester", "正则表达式测试", -2, "2026-12-12T08:00:00Z", ""},
    };
}

} // namespace brenmoor::service
