/*
 * Offers a connection record to the message managers made on the same thread, through one
 * thread-local slot, and answers for its unfinished message. The buffer pointer is followed only
 * while the weak pointer beside it still locks.
 */
#include "client_connection.h"

#include "unfinished_messages.h"

namespace vexo::api {

namespace {

thread_local std::shared_ptr<client_connection> adopted_here;

}  // namespace

client_connection::adopt_scope::adopt_scope(std::shared_ptr<client_connection> adopted) {
  adopted_here = std::move(adopted);
}

client_connection::adopt_scope::~adopt_scope() { adopted_here.reset(); }

std::shared_ptr<client_connection> client_connection::adopting() { return adopted_here; }

std::size_t client_connection::unfinished_size() const {
  const std::shared_ptr<void> alive = unfinished.lock();
  return alive && unfinished_buffer != nullptr ? unfinished_buffer->capacity() : 0;
}

std::size_t client_connection::unfinished_received() const {
  const std::shared_ptr<void> alive = unfinished.lock();
  return alive && unfinished_buffer != nullptr ? unfinished_buffer->size() : 0;
}

void client_connection::release_grant() {
  // Zeroing the grant afterwards lets this run twice: the budget gets a grant back once.
  if (grant != 0 && budget) budget->release(grant);
  grant = 0;
  unfinished.reset();
  unfinished_buffer = nullptr;
}

}  // namespace vexo::api
