/* Whole exchanges (a request and its reply) on the namespace and create
 * services, each under the lock of the socket its reply arrives on. */
#include "service/service_messages.h"
#include "service/transport.h"

namespace {

int sendToNamespaceService(const char *caller, int line, const void *request)
{
    return sendZVSvcMsg(caller, line, static_cast<const ServiceMsg *>(request));
}

int sendToCreateService(const char *caller, int line, const void *request)
{
    return sendCreateSvcMsg(caller, line, static_cast<const ServiceMsg *>(request));
}

int sendToCreateServiceIfPresent(const char *caller, int line, const void *request)
{
    return sendCreateSvcMsgIfPresent(caller, line, static_cast<const ServiceMsg *>(request));
}

/* send_fd_request reports under its own name, whoever asks. */
int sendFdRequest(const char *, int, const void *request)
{
    return send_fd_request(*static_cast<const int *>(request));
}

} // namespace

int send_fd_request(int code)
{
    ServiceMsg request;
    buildFdRequest(&request, code);
    return sendZVSvcMsg("send_fd_request", __LINE__, &request);
}

int requestServiceDescriptor(const char *caller, int line, int code)
{
    int fd = -1;
    channelExchange(&namespaceServiceChannel, sendFdRequest, caller, line, &code,
                    ZV_REPLY_DESCRIPTOR, ZV_UNBOUNDED, &fd);
    return fd;
}

int namespaceServiceExchange(const char *caller, int line, const ServiceMsg *request,
                             ZvBound bound, int *reply)
{
    return channelExchange(&namespaceServiceChannel, sendToNamespaceService, caller, line, request,
                           ZV_REPLY_PLAIN, bound, reply);
}

int createServiceExchange(const char *caller, int line, const ServiceMsg *request, ZvBound bound,
                          int *reply)
{
    return channelExchange(&createServiceChannel, sendToCreateService, caller, line, request,
                           ZV_REPLY_PLAIN, bound, reply);
}

int createServiceExchangeIfPresent(const char *caller, int line, const ServiceMsg *request,
                                   ZvBound bound, int *reply)
{
    return channelExchange(&createServiceChannel, sendToCreateServiceIfPresent, caller, line,
                           request, ZV_REPLY_PLAIN, bound, reply);
}
