#pragma once
// The protocol client: connection sequence, connected client record, events, requests and the
// rich text of prints.

#include "tessary_rs/client/client.hpp"
#include "tessary_rs/client/connection_sequence.hpp"
#include "tessary_rs/client/events.hpp"
#include "tessary_rs/client/link.hpp"
#include "tessary_rs/client/oneshot.hpp"
#include "tessary_rs/client/player_record.hpp"
#include "tessary_rs/client/requests.hpp"
#include "tessary_rs/client/rich_text.hpp"
