// The cabinet writer on libgcab.
#include "platform/cabinet_writer.h"

#include <gio/gio.h>
#include <libgcab.h>

namespace platform_cabinet {

// GIO writes beside the target and renames on close; a failure cancels the
// close, which keeps the old file.
bool WriteSingleMemberCabinet(const std::string& path, const std::string& member, const void* data,
                              std::size_t size, long long unixTime, std::string* why) {
  // Builds the cabinet in memory as one folder holding one file, then writes it out. GLib wants an
  // error pointer that is still null, so each step runs only if those before it succeeded, and
  // error is set at most once.
  GError* error = nullptr;
  GCabCabinet* cab = gcab_cabinet_new();
  GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
  GBytes* bytes = g_bytes_new(data, size);
  GCabFile* file = gcab_file_new_with_bytes(member.c_str(), bytes);
  GDateTime* when = g_date_time_new_from_unix_utc(unixTime);
  gcab_file_set_date_time(file, when);
  bool ok = gcab_folder_add_file(folder, file, FALSE, nullptr, &error) &&
            gcab_cabinet_add_folder(cab, folder, &error);
  GFile* target = g_file_new_for_path(path.c_str());
  GFileOutputStream* os = nullptr;
  if (ok) {
    os = g_file_replace(target, nullptr, FALSE, G_FILE_CREATE_NONE, nullptr, &error);
    ok = os != nullptr;
  }
  if (ok) ok = gcab_cabinet_write_simple(cab, G_OUTPUT_STREAM(os), nullptr, nullptr, nullptr, &error);
  if (os) {
    GCancellable* cancel = g_cancellable_new();
    if (!ok) g_cancellable_cancel(cancel);
    // Closing a cancelled stream reports an error of its own, so it gets a separate variable and
    // the first failure's message survives.
    GError* closeError = nullptr;
    if (!g_output_stream_close(G_OUTPUT_STREAM(os), cancel, &closeError) && ok) {
      ok = false;
      error = closeError;
      // Ownership has passed to error; without this reset the same object would be freed twice.
      closeError = nullptr;
    }
    if (closeError) g_error_free(closeError);
    g_object_unref(cancel);
    g_object_unref(os);
  }
  // The message belongs to error and has to be copied before error is freed.
  if (!ok && why) *why = error ? error->message : "cannot write the cabinet";
  if (error) g_error_free(error);
  // Drops this function's own references, on success and failure alike.
  g_object_unref(target);
  g_date_time_unref(when);
  g_object_unref(file);
  g_bytes_unref(bytes);
  g_object_unref(folder);
  g_object_unref(cab);
  return ok;
}

}  // namespace platform_cabinet
