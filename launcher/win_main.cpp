// The entry point: one argument line in, one upload, the outcome to the host window, exit code 0.
#include <curl/curl.h>

#include "base/format.h"
#include "base/status.h"
#include "http/http_client.h"
#include "http/transfer_log.h"
#include "launcher/argument_line.h"
#include "launcher/host_messages.h"
#include "launcher/run_settings.h"
#include "platform/win_api.h"
#include "upload/form_upload.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand) {
  (void)instance;
  (void)previousInstance;
  (void)showCommand;
  // The fields come from the process's UTF-16 command line; commandLine, the same text narrowed to
  // the ANSI code page, only where that is not available. An empty line does nothing at all: no
  // window lookup, no network, no message.
  LaunchArguments arguments{};
  if (ReadArgumentLine(GetCommandLineW(), commandLine, &arguments) != ArgumentLineRead::Taken) return 0;

  FindHostWindow();
  uploadKey = arguments.key;  // read by the reporter; outlives the last record
  Tarvo_Format_InstallDirectives();
  curl_global_init(CURL_GLOBAL_ALL);

  // One debug output line per request and one for the result; never the token or the key. The log
  // outlives the client, which hands libcurl its error buffer.
  Tarvo_TransferLog transferLog{};
  transferLog.secrets = {arguments.token, arguments.key, nullptr};  // the form: the log's own
  Tarvo_HttpClient client;
  Tarvo_Status status = Tarvo_Status_Make(CURLE_FAILED_INIT, "curl_easy_init failed");
  if (Tarvo_HttpClient_Create(&client)) {
    ApplyRunSettings(&client);
    client.transferLog = &transferLog;
    Tarvo_UploadReply reply{};
    Tarvo_UploadOptions options{};
    options.progressHook = ReportUploadProgress;
    lastReportTick = GetTickCount();  // no record in the upload's first interval
    status =
        Tarvo_FormUpload_SendFile(&client, &reply, arguments.token, arguments.key, arguments.path, &options);
    PostUploadResult(status.code);
    Tarvo_TransferLog_Result(&transferLog, status);  // before the message it may point to goes
    Tarvo_HttpClient_Dispose(&client);
  } else {
    PostUploadResult(status.code);  // the client could not be made: tell the host, not silence
    Tarvo_TransferLog_Result(&transferLog, status);
  }
  Tarvo_TransferLog_Release(&transferLog);
  curl_global_cleanup();

  uploadKey = "";
  LaunchArguments_Release(&arguments);
  return 0;
}
