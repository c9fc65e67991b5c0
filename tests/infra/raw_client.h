/*
 * A bare datagram client for talking to the stand-in service without the
 * library, so that the service is tested on its own.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace infra {

struct RawReply {
    ssize_t length = -1; /* -1: nothing arrived in time */
    int32_t value = 0;   /* valid when length >= 4 */
    std::vector<int> fds;
    bool controlTruncated = false;
};

/* A close-on-exec datagram socket with an autobound (abstract) address. */
int rawClient();
/* Scrambles a copy of the bytes with the namespace-service key unless told
 * not to, and sends it to path; true when sent. */
bool rawSend(int fd, const std::string &path, const void *bytes, size_t length,
             bool scramble = true);
bool rawSendServiceMsg(int fd, const std::string &path, int32_t code, int32_t arg1 = 0,
                       int32_t arg2 = 0, int32_t arg3 = 0);
/* A HelperMsg: code, length, text, 8 zero bytes. */
std::vector<uint8_t> helperMsg(int32_t code, const std::string &text);
RawReply rawReceive(int fd, int timeoutMs = 2000);
void closeAll(const std::vector<int> &fds);

} // namespace infra
