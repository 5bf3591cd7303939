/*
 * Connects the page's HTTP commands to the functions in net. The upload-buffer commands that only
 * touch the disk reply before their handler returns, while the three that use the network move
 * their arguments into a job on the blocking pool and reply from there. A buffered upload is
 * begun, filled by appends, then put or discarded; its id and the data directory link these calls.
 */
#include "commands/net_commands.h"

#include "commands/app_state.h"
#include "core/command_records.h"
#include "net/export_download.h"
#include "net/http_bridge.h"
#include "net/upload_buffers.h"

namespace tovelin::commands {
namespace {

net::HeaderList header_list(const HeaderMap& headers) {
  return {headers.begin(), headers.end()};
}

// A failed transfer keeps its own error, and a response is turned into JSON, so both outcomes go
// to the page through one respond_json call.
Result<Json> response_json(Result<net::HttpResponseOut> outcome) {
  if (!outcome) return fail(std::move(outcome.error()));
  return net::write_http_response_json(*outcome);
}

}  // namespace

// Each transfer waits on the network for up to its time limit: it runs on the blocking pool,
// which grows with the calls in flight, so that slow transfers never hold the async workers
// that every other asynchronous command needs.
void cmd_http_request(const Invocation& call) {
  with_args(
      call,
      [&](HttpRequestIn in) {
        // The job can outlive this handler, so it owns a copy of the call and the moved request.
        // It is mutable because the request's parts are moved on into the transfer.
        call.spawn_blocking([call, in = std::move(in)]() mutable {
          call.respond_json(response_json(net::http_request({std::move(in.method),
                                                             std::move(in.url),
                                                             header_list(in.headers),
                                                             std::move(in.body)})));
        });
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
        // The state is reached through the job's own copy of the call, not through a reference
        // into the handler.
        call.spawn_blocking([call, in = std::move(in)] {
          call.respond_json(response_json(net::put_upload_buffer(
              call.state()->data_dir, in.buffer_id, in.url, header_list(in.headers))));
        });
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
        // The download and then the dialog, both on the blocking pool.
        call.spawn_blocking([call, url = std::move(url), suggested = std::move(suggested)] {
          // The name comes first because the dialog's file filter is derived from it.
          std::string file_name = net::export_file_name(suggested);
          // The whole body is fetched before the dialog opens, so a failed download never asks the
          // user for a place to save it.
          auto body = net::download_export(url);
          if (!body) return call.respond_bool(fail(std::move(body.error())));
          net::ExportDialogRequest request{file_name, net::export_filter(file_name)};
          auto chosen = net::run_save_dialog(call.shell(), request);
          if (!chosen) return call.respond_bool(fail(std::move(chosen.error())));
          // No chosen path is an answer, not an error: the page gets false, and true only once the
          // file is saved.
          if (!*chosen) return call.respond_bool(false);
          auto saved = net::save_export_body(**chosen, *body);
          if (!saved) return call.respond_bool(fail(std::move(saved.error())));
          call.respond_bool(true);
        });
      },
      call.args().text("url"), call.args().text("defaultFilename"));
}

// In these rows the first flag is true for the three commands that reply from the blocking pool,
// the second for the four that use call.state().
void register_net_commands(CommandRows& rows) {
  rows.push_back({"http_request", true, false, cmd_http_request});
  rows.push_back({"begin_http_upload_buffer", false, true, cmd_begin_http_upload_buffer});
  rows.push_back({"append_http_upload_buffer", false, true, cmd_append_http_upload_buffer});
  rows.push_back({"http_put_upload_buffer", true, true, cmd_http_put_upload_buffer});
  rows.push_back({"discard_http_upload_buffer", false, true, cmd_discard_http_upload_buffer});
  rows.push_back({"save_export_download", true, false, cmd_save_export_download});
}

}  // namespace tovelin::commands
