#pragma once
// The framework's protocol: every server message and record read from JSON, every client
// message written to it.

#include "tessary_rs/protocol/bounce.hpp"
#include "tessary_rs/protocol/buffered.hpp"
#include "tessary_rs/protocol/client_message.hpp"
#include "tessary_rs/protocol/data_package.hpp"
#include "tessary_rs/protocol/free_value.hpp"
#include "tessary_rs/protocol/items.hpp"
#include "tessary_rs/protocol/print.hpp"
#include "tessary_rs/protocol/records.hpp"
#include "tessary_rs/protocol/rich_text.hpp"
#include "tessary_rs/protocol/room.hpp"
#include "tessary_rs/protocol/server_message.hpp"
#include "tessary_rs/protocol/writer.hpp"
