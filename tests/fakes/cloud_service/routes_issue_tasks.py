"""The service's triage routes: deleting a run, and its checkpoint (scripted by the tests)."""
from server import Answer, error


def delete_run(service, request):
    refused = service.workspace_refusal(request)
    if refused:
        return refused
    with service.lock:
        deleted = service.__dict__.setdefault("deleted_triage", [])
        deleted.append(request.params["id"])
    return Answer(204, None)


def checkpoint(service, request):
    refused = service.workspace_refusal(request)
    if refused:
        return refused
    return error(404, "There is no such triage run")


def register(service):
    service.route("DELETE", r"/v1/triage/(?P<id>[^/]+)", delete_run)
    service.route("POST", r"/v1/triage/(?P<id>[^/]+)/checkpoint", checkpoint)
