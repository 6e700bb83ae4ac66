// Chunked messages: reassembly of pieces sent by peers, and sending a large
// message in pieces. (Being completed in its own change.)
#include "state/connection_manager.hpp"

namespace quastor {

Task<nb::object> ConnectionManager::_handle_chunk_message(nb::object, nb::object, nb::object) {
    co_return nb::none();
}

Task<> ConnectionManager::send_message_with_chunking(nb::object, nb::object, nb::object) {
    co_return;
}

Task<> ConnectionManager::_send_chunked_to_client(nb::object, nb::object, nb::object) { co_return; }

void ConnectionManager::forget_chunk_buffers(nb::handle client_id) {
    if (_chunk_buffers.contains(client_id))
        PyDict_DelItem(_chunk_buffers.ptr(), client_id.ptr());
}

}  // namespace quastor
