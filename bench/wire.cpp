// Reads a packet capture of the MQTT port and tells, for every TCP segment, which connection
// it belongs to and what it was for.
//
//   wire CAPTURE.pcap [PORT [TLS_PORT]]
//
// CAPTURE is a classic pcap file (as `tcpdump -w` writes it, micro- or nanosecond time
// stamps) of Ethernet, Linux cooked (v1 or v2) frames carrying IPv4 or IPv6; PORT is the
// broker's port (1883), TLS_PORT its TLS port (none unless given). Every connection to PORT is
// named by the client identifier of its CONNECT and the topic of its first PUBLISH, and every
// one of its segments is given the cause it serves:
//
//   open        the handshake (SYN, SYN-ACK, the ACK of the SYN-ACK)
//   connect     CONNECT, CONNACK, and the bare ACKs of either
//   publish     a PUBLISH from the client, and the bare ACKs of it
//   deliver     a PUBLISH from the broker (to a subscriber), and the bare ACKs of it
//   ping        PINGREQ, PINGRESP, and the bare ACKs of either
//   disconnect  DISCONNECT, and the bare ACK of it
//   close       FIN and RST segments, and the bare ACKs of a FIN
//   probe       a TCP keep-alive probe (no data, one below the next sequence number), and
//               the peer's answer to it
//   other       anything else
//
// A segment's data is taken to start with an MQTT packet, which holds for clients that write
// each packet whole; the first packet of a segment names its cause.
//
// A connection to TLS_PORT is encrypted: its client is "tls" and its topic "-", and its
// segments are told apart by the TLS records they carry, read as TLS 1.3 with an AEAD cipher
// (a record's plain text is its length less 17: the inner content type and a 16-byte tag),
// one MQTT packet to a record as a client that writes each packet whole makes them. "open" is
// then the TCP and the TLS handshake (with the client's Finished, the server's session
// tickets, and any ChangeCipherSpec); the client's first application record is its CONNECT,
// the server's first of 4 bytes its CONNACK; after them a record of 2 bytes is a ping (a
// PINGREQ, a PINGRESP, or the client's DISCONNECT), any other a PUBLISH (from the client) or
// "other"; an alert (a close_notify) is "close".
//
// Output, one line each, connections in the order they were opened, times in microseconds
// since the epoch:
//
//   flow PORT CLIENT TOPIC OPENED_US FIRST_PUBLISH_US
//   seg PORT CLIENT TOPIC TIME_US c2s|s2c PAYLOAD_BYTES CAUSE MQTT_PACKETS OPENED_US
//
// where a seg line's OPENED_US is that of its connection. A missing client, topic or time is
// "-".

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct Segment {
  std::uint64_t timeUs = 0;
  bool fromClient = false;
  std::uint32_t payload = 0;
  const char* cause = "other";
  std::uint32_t packets = 0;  // MQTT packets that start in the segment
};

struct Direction {
  bool started = false;
  std::uint32_t nextSeq = 0;      // sequence number after the last segment sent this way
  bool probed = false;            // a keep-alive probe went this way, not yet answered
  std::uint32_t lastDataEnd = 0;  // sequence number after the last data segment
  const char* lastDataCause = nullptr;
  bool finSent = false;
  std::uint32_t finEnd = 0;  // sequence number after the FIN
  // TLS: the bytes of the current record still to come, the record header begun in the last
  // segment, the application records seen, and whether the record boundaries were lost (a
  // header beyond the captured bytes).
  std::uint32_t recordLeft = 0;
  std::uint8_t header[5] = {};
  std::size_t headerHave = 0;
  const char* recordCause = "other";
  std::uint32_t applicationRecords = 0;
  bool lost = false;
};

struct Flow {
  std::uint16_t clientPort = 0;
  std::string client = "-";
  std::string topic = "-";
  std::uint64_t openedUs = 0;
  std::uint64_t firstPublishUs = 0;
  bool sawData = false;
  bool tls = false;
  bool clientFinished = false;  // TLS: the client's handshake is over
  bool connacked = false;       // TLS: the server's CONNACK has passed
  Direction c2s, s2c;
  std::vector<Segment> segments;
};

std::uint16_t be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// A field as one word: bytes outside the printable range, and blanks, become '?'.
std::string word(const std::uint8_t* p, std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) text += (p[i] > ' ' && p[i] < 0x7f) ? char(p[i]) : '?';
  return text.empty() ? "-" : text;
}

// The length of the MQTT fixed header's remaining-length field at `p` (1 to 4 bytes), or 0.
std::size_t remainingLengthBytes(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < 4 && i < n; ++i) {
    if ((p[i] & 0x80) == 0) return i + 1;
  }
  return 0;
}

const char* causeOf(std::uint8_t type, bool fromClient) {
  switch (type) {
    case 1:
    case 2:
      return "connect";
    case 3:
      return fromClient ? "publish" : "deliver";
    case 12:
    case 13:
      return "ping";
    case 14:
      return "disconnect";
    default:
      return "other";
  }
}

// What the CONNECT and the first PUBLISH tell about the flow (from the captured bytes).
void learn(Flow& flow, const std::uint8_t* data, std::size_t captured, std::uint64_t timeUs) {
  if (captured < 2) return;
  const std::uint8_t type = data[0] >> 4;
  const std::size_t lengthBytes = remainingLengthBytes(data + 1, captured - 1);
  if (lengthBytes == 0) return;
  const std::uint8_t* body = data + 1 + lengthBytes;
  const std::size_t left = captured - 1 - lengthBytes;
  if (type == 1 && left >= 2) {
    // Protocol name, level, flags, keep-alive, then the client identifier.
    const std::size_t nameLength = be16(body);
    const std::size_t at = 2 + nameLength + 4;
    if (left >= at + 2) {
      const std::size_t idLength = be16(body + at);
      if (left >= at + 2 + idLength) flow.client = word(body + at + 2, idLength);
    }
  }
  if (type == 3 && flow.firstPublishUs == 0) {
    flow.firstPublishUs = timeUs;
    if (left >= 2) {
      const std::size_t topicLength = be16(body);
      if (left >= 2 + topicLength) flow.topic = word(body + 2, topicLength);
    }
  }
}

// How many MQTT packets lie whole in the segment's data, walking their fixed headers; the
// count stops at the first that does not fit the captured bytes.
std::uint32_t countPackets(const std::uint8_t* data, std::size_t captured) {
  std::uint32_t packets = 0;
  std::size_t at = 0;
  while (at + 2 <= captured) {
    const std::size_t lengthBytes = remainingLengthBytes(data + at + 1, captured - at - 1);
    if (lengthBytes == 0) break;
    std::size_t remaining = 0;
    for (std::size_t i = lengthBytes; i-- > 0;)
      remaining = remaining << 7 | (data[at + 1 + i] & 0x7f);
    const std::size_t size = 1 + lengthBytes + remaining;
    if (at + size > captured) break;
    ++packets;
    at += size;
  }
  return packets;
}

// TLS 1.3 record types, and what a record with an AEAD cipher adds to its plain text.
constexpr std::uint8_t kChangeCipherSpec = 20, kAlert = 21, kApplicationData = 23;
constexpr std::uint32_t kRecordOverhead = 17;

// The cause of one TLS record of `length` bytes of type `type` (see the top of the file).
const char* recordCause(Flow& flow, Direction& mine, bool fromClient, std::uint8_t type,
                        std::uint32_t length) {
  if (type == kAlert) return "close";
  if (type != kApplicationData) return "open";  // handshake, ChangeCipherSpec
  const std::uint32_t plain = length >= kRecordOverhead ? length - kRecordOverhead : 0;
  const std::uint32_t index = ++mine.applicationRecords;
  if (fromClient) {
    if (index == 1) {
      flow.clientFinished = true;
      return "open";
    }
    if (index == 2) return "connect";
    return plain == 2 ? "ping" : "publish";
  }
  if (!flow.connacked) {
    if (flow.clientFinished && plain == 4) {
      flow.connacked = true;
      return "connect";
    }
    return "open";  // the encrypted handshake, the session tickets
  }
  return plain == 2 ? "ping" : "other";
}

// Walks the TLS records of one segment's data: the cause of the first record that starts in
// it (else of the record it continues), and the PUBLISH packets that start in it.
const char* tlsCause(Flow& flow, Direction& mine, bool fromClient, const std::uint8_t* data,
                     std::size_t captured, std::uint32_t payload, std::uint64_t timeUs,
                     std::uint32_t& publishes) {
  const char* cause = nullptr;
  std::size_t at = 0;
  while (at < payload) {
    if (mine.recordLeft > 0) {
      const std::uint32_t take =
          std::min<std::uint32_t>(mine.recordLeft, static_cast<std::uint32_t>(payload - at));
      mine.recordLeft -= take;
      at += take;
      if (cause == nullptr) cause = mine.recordCause;
      continue;
    }
    if (mine.lost || at >= captured) {
      mine.lost = true;
      return cause != nullptr ? cause : "other";
    }
    mine.header[mine.headerHave++] = data[at++];
    if (mine.headerHave < sizeof mine.header) continue;
    mine.headerHave = 0;
    const std::uint8_t type = mine.header[0];
    const std::uint32_t length = be16(mine.header + 3);
    if (type < kChangeCipherSpec || type > kApplicationData) {
      mine.lost = true;
      return cause != nullptr ? cause : "other";
    }
    mine.recordCause = recordCause(flow, mine, fromClient, type, length);
    mine.recordLeft = length;
    if (std::strcmp(mine.recordCause, "publish") == 0) {
      ++publishes;
      if (flow.firstPublishUs == 0) flow.firstPublishUs = timeUs;
    }
    if (cause == nullptr) cause = mine.recordCause;
  }
  return cause != nullptr ? cause : mine.recordCause;
}

bool readAll(std::FILE* file, void* buffer, std::size_t size) {
  return std::fread(buffer, 1, size, file) == size;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: wire CAPTURE.pcap [PORT [TLS_PORT]]\n");
    return 2;
  }
  const std::uint16_t brokerPort =
      argc >= 3 ? static_cast<std::uint16_t>(std::atoi(argv[2])) : 1883;
  const std::uint16_t tlsPort = argc == 4 ? static_cast<std::uint16_t>(std::atoi(argv[3])) : 0;
  std::FILE* file = std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  std::uint8_t global[24];
  if (!readAll(file, global, sizeof global)) {
    std::fprintf(stderr, "wire: %s: no pcap header\n", argv[1]);
    return 1;
  }
  std::uint32_t magic;
  std::memcpy(&magic, global, 4);
  bool nano;
  if (magic == 0xa1b2c3d4) {
    nano = false;
  } else if (magic == 0xa1b23c4d) {
    nano = true;
  } else {
    std::fprintf(stderr, "wire: %s: not a pcap file of this byte order\n", argv[1]);
    return 1;
  }
  std::uint32_t linkType;
  std::memcpy(&linkType, global + 20, 4);

  std::vector<Flow> flows;
  std::map<std::uint16_t, std::size_t> open;  // client port -> index of its latest flow
  std::vector<std::uint8_t> frame;
  for (;;) {
    std::uint32_t record[4];
    if (!readAll(file, record, sizeof record)) break;
    const std::uint32_t captured = record[2];
    frame.resize(captured);
    if (!readAll(file, frame.data(), captured)) break;
    const std::uint64_t timeUs =
        std::uint64_t{record[0]} * 1000000 + (nano ? record[1] / 1000 : record[1]);

    const std::uint8_t* p = frame.data();
    std::size_t n = captured;
    std::uint16_t protocol;
    if (linkType == 1 && n >= 14) {  // Ethernet (the loopback device)
      protocol = be16(p + 12);
      p += 14, n -= 14;
    } else if (linkType == 113 && n >= 16) {  // Linux cooked v1
      protocol = be16(p + 14);
      p += 16, n -= 16;
    } else if (linkType == 276 && n >= 20) {  // Linux cooked v2
      protocol = be16(p);
      p += 20, n -= 20;
    } else {
      continue;
    }
    std::size_t ipPayload;  // TCP header and data, from the IP header's lengths
    if (protocol == 0x0800 && n >= 20 && p[9] == 6) {
      const std::size_t headerLength = std::size_t{p[0] & 0x0fu} * 4;
      if (n < headerLength) continue;
      ipPayload = be16(p + 2) - headerLength;
      p += headerLength, n -= headerLength;
    } else if (protocol == 0x86dd && n >= 40 && p[6] == 6) {
      ipPayload = be16(p + 4);
      p += 40, n -= 40;
    } else {
      continue;
    }
    if (n < 20) continue;
    const std::uint16_t source = be16(p), destination = be16(p + 2);
    const std::uint32_t seq = be32(p + 4), ack = be32(p + 8);
    const std::size_t tcpHeader = static_cast<std::size_t>(p[12] >> 4) * 4;
    const std::uint8_t flags = p[13];
    const bool fin = flags & 0x01, syn = flags & 0x02, rst = flags & 0x04, hasAck = flags & 0x10;
    if (ipPayload < tcpHeader) continue;
    const std::uint32_t payload = static_cast<std::uint32_t>(ipPayload - tcpHeader);
    const std::uint8_t* data = n > tcpHeader ? p + tcpHeader : nullptr;
    const std::size_t dataCaptured = n > tcpHeader ? n - tcpHeader : 0;

    bool fromClient;
    std::uint16_t clientPort;
    bool tls = false;
    if (destination == brokerPort || (tlsPort != 0 && destination == tlsPort)) {
      fromClient = true, clientPort = source, tls = destination == tlsPort;
    } else if (source == brokerPort || (tlsPort != 0 && source == tlsPort)) {
      fromClient = false, clientPort = destination, tls = source == tlsPort;
    } else {
      continue;
    }
    if (fromClient && syn && !hasAck) {
      Flow flow;
      flow.clientPort = clientPort;
      flow.openedUs = timeUs;
      flow.tls = tls;
      if (tls) flow.client = "tls";
      flows.push_back(std::move(flow));
      open[clientPort] = flows.size() - 1;
    }
    auto found = open.find(clientPort);
    if (found == open.end()) continue;  // a connection opened before the capture started
    Flow& flow = flows[found->second];
    Direction& mine = fromClient ? flow.c2s : flow.s2c;
    Direction& theirs = fromClient ? flow.s2c : flow.c2s;

    Segment segment;
    segment.timeUs = timeUs;
    segment.fromClient = fromClient;
    segment.payload = payload;
    if (payload > 0 && flow.tls) {
      segment.cause =
          tlsCause(flow, mine, fromClient, data, dataCaptured, payload, timeUs, segment.packets);
      mine.lastDataEnd = seq + payload;
      mine.lastDataCause = segment.cause;
      flow.sawData = true;
    } else if (payload > 0) {
      const std::uint8_t type = dataCaptured > 0 ? data[0] >> 4 : 0;
      segment.cause = causeOf(type, fromClient);
      segment.packets = countPackets(data, std::min<std::size_t>(dataCaptured, payload));
      if (fromClient && dataCaptured > 0) learn(flow, data, dataCaptured, timeUs);
      mine.lastDataEnd = seq + payload;
      mine.lastDataCause = segment.cause;
      flow.sawData = true;
    } else if (syn || fin || rst) {
      segment.cause = syn ? "open" : "close";
    } else if (mine.started && seq == mine.nextSeq - 1) {
      segment.cause = "probe";
      mine.probed = true;
    } else if (theirs.probed && ack == theirs.nextSeq) {
      segment.cause = "probe";
      theirs.probed = false;
    } else if (theirs.finSent && ack == theirs.finEnd) {
      segment.cause = "close";
    } else if (theirs.lastDataCause != nullptr && ack == theirs.lastDataEnd) {
      segment.cause = theirs.lastDataCause;
    } else if (!flow.sawData) {
      segment.cause = "open";
    }
    if (!mine.started || seq + payload + (syn || fin ? 1 : 0) - mine.nextSeq < 0x80000000u) {
      mine.nextSeq = seq + payload + (syn || fin ? 1 : 0);  // not moved back by a probe
      mine.started = true;
    }
    if (fin) {
      mine.finSent = true;
      mine.finEnd = seq + payload + 1;
    }
    flow.segments.push_back(segment);
  }
  std::fclose(file);

  for (const Flow& flow : flows) {
    const std::string firstPublish =
        flow.firstPublishUs != 0 ? std::to_string(flow.firstPublishUs) : std::string("-");
    std::printf("flow %u %s %s %llu %s\n", flow.clientPort, flow.client.c_str(), flow.topic.c_str(),
                static_cast<unsigned long long>(flow.openedUs), firstPublish.c_str());
    for (const Segment& segment : flow.segments) {
      std::printf("seg %u %s %s %llu %s %u %s %u %llu\n", flow.clientPort, flow.client.c_str(),
                  flow.topic.c_str(), static_cast<unsigned long long>(segment.timeUs),
                  segment.fromClient ? "c2s" : "s2c", segment.payload, segment.cause,
                  segment.packets, static_cast<unsigned long long>(flow.openedUs));
    }
  }
  return 0;
}
