#include "commands/net_commands.h"

#include <fmt/core.h>

#include "commands/app_state.h"
#include "net/export_download.h"
#include "net/http_bridge.h"
#include "net/upload_buffers.h"

namespace tovelin::commands {
namespace {

// The argument records of http_request and http_put_upload_buffer, read from an object by field
// name or from an array in field order; unknown keys are ignored.

ArgResult<std::string> read_text_field(const Json& value) {
  if (!value.is_string()) return std::unexpected(ArgError{Args::type_error(value, "a string")});
  return value.get<std::string>();
}

std::expected<net::HeaderList, std::string> read_headers(const Json& value) {
  if (!value.is_object()) return std::unexpected(Args::type_error(value, "a map"));
  net::HeaderList headers;
  for (const auto& [name, text] : value.items()) {
    if (!text.is_string()) return std::unexpected(Args::type_error(text, "a string"));
    headers.emplace_back(name, text.get<std::string>());
  }
  return headers;
}

struct FieldSpec {
  std::string_view name;
  bool required;
};

// Reads the fields of a record into slots (null Json for unset); the error is the reader's text.
std::expected<std::vector<const Json*>, std::string> read_fields(
    const Json& value, std::string_view record, std::span<const FieldSpec> fields) {
  std::vector<const Json*> slots(fields.size(), nullptr);
  if (value.is_array()) {
    if (value.size() < fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         value.size(), record, fields.size()));
    }
    if (value.size() > fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array",
                                         value.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) slots[i] = &value[i];
    return slots;
  }
  if (!value.is_object()) {
    return std::unexpected(Args::type_error(value, fmt::format("struct {}", record)));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto it = value.find(std::string(fields[i].name));
    if (it != value.end()) slots[i] = &*it;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && slots[i] == nullptr) {
      return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
    }
  }
  return slots;
}

struct HttpRequestIn {
  std::string method;
  std::string url;
  net::HeaderList headers;
  std::optional<std::string> body;

  static std::expected<HttpRequestIn, std::string> from_json(const Json& value) {
    static constexpr FieldSpec kFields[] = {
        {"method", true}, {"url", true}, {"headers", false}, {"body", false}};
    auto slots = read_fields(value, "HttpRequestIn", kFields);
    if (!slots) return std::unexpected(slots.error());
    HttpRequestIn in;
    auto method = read_text_field(*(*slots)[0]);
    if (!method) return std::unexpected(method.error().message);
    auto url = read_text_field(*(*slots)[1]);
    if (!url) return std::unexpected(url.error().message);
    in.method = std::move(*method);
    in.url = std::move(*url);
    if (const Json* headers = (*slots)[2]) {
      auto list = read_headers(*headers);
      if (!list) return std::unexpected(list.error());
      in.headers = std::move(*list);
    }
    if (const Json* body = (*slots)[3]; body != nullptr && !body->is_null()) {
      auto text = read_text_field(*body);
      if (!text) return std::unexpected(text.error().message);
      in.body = std::move(*text);
    }
    return in;
  }
};

struct HttpPutBufferIn {
  std::string buffer_id;
  std::string url;
  net::HeaderList headers;

  static std::expected<HttpPutBufferIn, std::string> from_json(const Json& value) {
    static constexpr FieldSpec kFields[] = {{"bufferId", true}, {"url", true}, {"headers", false}};
    auto slots = read_fields(value, "HttpPutBufferIn", kFields);
    if (!slots) return std::unexpected(slots.error());
    HttpPutBufferIn in;
    auto id = read_text_field(*(*slots)[0]);
    if (!id) return std::unexpected(id.error().message);
    auto url = read_text_field(*(*slots)[1]);
    if (!url) return std::unexpected(url.error().message);
    in.buffer_id = std::move(*id);
    in.url = std::move(*url);
    if (const Json* headers = (*slots)[2]) {
      auto list = read_headers(*headers);
      if (!list) return std::unexpected(list.error());
      in.headers = std::move(*list);
    }
    return in;
  }
};

Result<Json> response_json(Result<net::HttpResponseOut> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return net::write_http_response_json(*outcome);
}

}  // namespace

void cmd_http_request(const Invocation& call) {
  with_args(
      call,
      [&](HttpRequestIn in) {
        call.respond_json(response_json(net::http_request(
            {std::move(in.method), std::move(in.url), std::move(in.headers), std::move(in.body)})));
      },
      call.args().record<HttpRequestIn>("request"));
}

void cmd_begin_http_upload_buffer(const Invocation& call) {
  call.respond_string(net::begin_upload_buffer(call.state()->data_dir));
}

void cmd_append_http_upload_buffer(const Invocation& call) {
  with_args(
      call,
      [&](std::string id, std::string data) {
        call.respond_unit(net::append_upload_buffer(call.state()->data_dir, id, data));
      },
      call.args().text("bufferId"), call.args().text("dataBase64"));
}

void cmd_http_put_upload_buffer(const Invocation& call) {
  with_args(
      call,
      [&](HttpPutBufferIn in) {
        call.respond_json(response_json(
            net::put_upload_buffer(call.state()->data_dir, in.buffer_id, in.url, in.headers)));
      },
      call.args().record<HttpPutBufferIn>("request"));
}

void cmd_discard_http_upload_buffer(const Invocation& call) {
  with_args(
      call,
      [&](std::string id) {
        call.respond_unit(net::discard_upload_buffer(call.state()->data_dir, id));
      },
      call.args().text("bufferId"));
}

void cmd_save_export_download(const Invocation& call) {
  with_args(
      call,
      [&](std::string url, std::string suggested) {
        std::string file_name = net::export_file_name(suggested);
        auto body = net::download_export(url);
        if (!body) return call.respond_bool(fail(std::move(body.error())));
        net::ExportDialogRequest request{file_name, net::export_filter(file_name)};
        call.spawn_blocking([call, request = std::move(request), body = std::move(*body)] {
          auto chosen = net::run_save_dialog(call.shell(), request);
          if (!chosen) return call.respond_bool(fail(std::move(chosen.error())));
          if (!*chosen) return call.respond_bool(false);
          auto saved = net::save_export_body(**chosen, body);
          if (!saved) return call.respond_bool(fail(std::move(saved.error())));
          call.respond_bool(true);
        });
      },
      call.args().text("url"), call.args().text("defaultFilename"));
}

void register_net_commands(CommandRows& rows) {
  rows.push_back({"http_request", true, false, cmd_http_request});
  rows.push_back({"begin_http_upload_buffer", false, true, cmd_begin_http_upload_buffer});
  rows.push_back({"append_http_upload_buffer", false, true, cmd_append_http_upload_buffer});
  rows.push_back({"http_put_upload_buffer", true, true, cmd_http_put_upload_buffer});
  rows.push_back({"discard_http_upload_buffer", false, true, cmd_discard_http_upload_buffer});
  rows.push_back({"save_export_download", true, false, cmd_save_export_download});
}

}  // namespace tovelin::commands
