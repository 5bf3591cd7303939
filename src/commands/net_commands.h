// The HTTP bridge commands: http_request, the four upload-buffer commands and
// save_export_download. Thin bodies over src/net: they read the arguments, take the data
// directory from AppState where a command needs one, and reply. http_request,
// http_put_upload_buffer and save_export_download are asynchronous (they block on the network);
// save_export_download puts its save dialog on the blocking pool, which posts the dialog to the
// shell's main loop and waits there for the answer, so neither the main loop nor an async worker
// waits on the user.
#pragma once

#include "commands/command_table.h"
#include "commands/dispatcher.h"

namespace tovelin::commands {

void cmd_http_request(const Invocation& call);
void cmd_begin_http_upload_buffer(const Invocation& call);
void cmd_append_http_upload_buffer(const Invocation& call);
void cmd_http_put_upload_buffer(const Invocation& call);
void cmd_discard_http_upload_buffer(const Invocation& call);
void cmd_save_export_download(const Invocation& call);

}  // namespace tovelin::commands
