#include "service/service_exchange.h"

#include "service/service_messages.h"
#include "service/transport.h"

int send_fd_request(int code)
{
    ServiceMsg request;
    buildFdRequest(&request, code);
    return sendZVSvcMsg("send_fd_request", __LINE__, &request);
}

int requestServiceDescriptor(const char *caller, int line, int code)
{
    lockServiceExchange();
    int fd = -1;
    if (send_fd_request(code) == 0)
        fd = recvServiceDescriptor(caller, line, namespaceServiceFd);
    unlockServiceExchange();
    return fd;
}

int namespaceServiceExchange(const char *caller, int line, const ServiceMsg *request, int *reply)
{
    lockServiceExchange();
    *reply = -1;
    int sent = sendZVSvcMsg(caller, line, request);
    if (sent == 0)
        *reply = recv_zvService_common(caller, line, namespaceServiceFd);
    unlockServiceExchange();
    return sent;
}

int createServiceExchange(const char *caller, int line, const ServiceMsg *request, int *reply)
{
    lockServiceExchange();
    *reply = -1;
    int sent = sendCreateSvcMsg(caller, line, request);
    if (sent == 0)
        *reply = recv_zvService_common(caller, line, namespaceCreateServiceFd);
    unlockServiceExchange();
    return sent;
}
