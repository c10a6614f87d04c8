/*
 * Builds the text sent ahead of a reply's content, and the ready-made replies that have only a
 * status to tell. Both take their wording from one table, so status line and body agree. Nothing
 * here adds a Content-Length to a reply's own headers: whoever fills them must.
 */
#include "vexo/api/http_reply.h"

namespace vexo::api {

namespace {

struct status_text {
  const char* line;
  const char* body;
};

status_text text_of(std::int32_t status) {
  switch (status) {
    case 200:
      return {"HTTP/1.0 200 OK\r\n", ""};
    case 400:
      return {"HTTP/1.0 400 Bad Request\r\n",
              "<html><head><title>Bad Request</title></head><body><h1>400 Bad Request</h1></body></html>"};
    case 401:
      return {"HTTP/1.0 401 Unauthorized\r\n",
              "<html><head><title>Unauthorized</title></head><body><h1>401 Unauthorized</h1></body></html>"};
    case 404:
      return {"HTTP/1.0 404 Not Found\r\n",
              "<html><head><title>Not Found</title></head><body><h1>404 Not Found</h1></body></html>"};
    case 431:
      return {"HTTP/1.0 431 Request Header Fields Too Large\r\n",
              "<html><head><title>Request Header Fields Too Large</title></head><body><h1>431 Request Header "
              "Fields Too Large</h1></body></html>"};
    // Any status not listed, 403 say, goes out with this line, though the reply's status field
    // keeps its number.
    default:
      return {"HTTP/1.0 500 Internal Server Error\r\n",
              "<html><head><title>Internal Server Error</title></head><body><h1>500 Internal Server Error</h1>"
              "</body></html>"};
  }
}

}  // namespace

std::string http_reply::head() const {
  std::string text = text_of(status).line;
  for (const http_header& each : headers) text += each.name + ": " + each.value + "\r\n";
  // The empty line ends the head, also when there are no headers.
  text += "\r\n";
  return text;
}

http_reply http_reply::make_standard_reply(std::int32_t status) {
  http_reply reply;
  reply.status = status;
  reply.content = text_of(status).body;
  // Needs the content set above, whose size it states.
  reply.headers = {{"Content-Length", std::to_string(reply.content.size())}, {"Content-Type", "text/html"}};
  return reply;
}

}  // namespace vexo::api
