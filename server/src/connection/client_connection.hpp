#pragma once

#include <memory>

#include <netinet/in.h>

#include "connection/conversation.hpp"
#include "crypto/keys.hpp"

namespace connection {

// client_connection is the task of one accepted connection: it prints "connected" in grading mode,
// runs converse on the stream, then prints the error that ended it, if any, and in grading mode
// the score report. It never throws: an aborted task writes its message on standard error.
WorkerAwaitable<void> client_connection(ClientSocket stream, sockaddr_in peer,
                                        std::shared_ptr<const crypto::ServerKeys> keys, bool grading_mode,
                                        Conversation converse);

}  // namespace connection
