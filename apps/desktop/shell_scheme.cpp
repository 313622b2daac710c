// The quorel: scheme: the asset table served to the views, with the content policy as a
// real response header.
#include <string>

#include "apps/desktop/hostcore/serving/assets.hpp"
#include "shell_internal.hpp"

namespace quorel::host::shell {

namespace {

// Answers requests for the quorel: scheme out of the shell's asset table. registerAppScheme ties
// the handler to the web context, and WebKit then calls it with the Shell for a load of that
// scheme. The handler checks the origin first, looks the path up, and ends the request either with
// a G_IO_ERROR_NOT_FOUND error or with a stream and headers built by hand. Nothing is read from
// disk here.
void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<Shell*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!isOwnOrigin(uri)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Unknown host");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = s->options.assets->lookup(path && *path ? path : "/");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The string moves to the heap because WebKit may read the stream after this function returns.
  // The GBytes points into its buffer and deletes it when the last reference goes.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, asset->mediaType.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mediaType.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (asset->isHtml) soup_message_headers_append(headers, "Content-Security-Policy", std::string(contentSecurityPolicy()).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop the references held here; the request, response and stream keep their own for as
  // long as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

}  // namespace

void registerAppScheme(Shell& s) {
  // WebKit keeps the plain pointer to s and no destroy callback is given, so the Shell must
  // outlive the context.
  webkit_web_context_register_uri_scheme(s.context, "quorel", onSchemeRequest, &s, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "quorel");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "quorel");
}

}  // namespace quorel::host::shell
