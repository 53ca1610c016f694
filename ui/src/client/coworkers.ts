// Coworkers on the maker's service, each command and event once: the
// project's coworkers, their tasks and the start of one on this computer,
// the model and the consent to lend this user's sign-in, hand-offs, the
// webhook address, secrets (a value is sent, never read back), approvals,
// open items, routines and the activity feed.
import { invoke, subscribe, type Unlisten } from "./transport";

export type Rule = "allow" | "ask" | "block";
export interface CoworkerRules {
  editFiles: string;
  runCommands: string;
  readWeb: string;
  driveBrowser: string;
  useApps: string;
  messageCoworkers: string;
  scheduleRoutines: string;
  startTasks: string;
}
export interface CoworkerCheckIn {
  enabled: boolean;
  everyHours: number;
  quietStart: string | null;
  quietEnd: string | null;
  timezone: string;
  maxPerDay: number;
}
export interface CoworkerModel {
  provider: string;
  modelId: string;
}
export interface Coworker {
  id: string;
  project: string;
  repo: string;
  name: string;
  job: string;
  createdAt: number;
  createdBy: string;
  paused: boolean;
  rules: CoworkerRules;
  checkIn: CoworkerCheckIn;
  pending: { approvals: number; handoff: boolean };
  email: string | null;
  webhook: boolean;
  status: string;
  model: CoworkerModel | null;
  outside: boolean;
}
export interface CoworkerPatch {
  name?: string;
  job?: string;
  paused?: boolean;
  rules?: Partial<Record<keyof CoworkerRules, Rule>>;
  checkIn?: Partial<CoworkerCheckIn>;
}
export interface CoworkerTask {
  id: string;
  title: string;
  prompt: string;
  // "requested" while it waits to start.
  status: string;
  requestedAt: number;
  settledAt: number | null;
  // The task's answer, or why it was not started on this computer.
  answer: string | null;
  fromOutside: boolean;
}
export interface CoworkerHandoff {
  id: string;
  instructions: string;
  liveUrl: string;
  startedAt: number;
}
export type SecretScheme = "bearer" | "basic" | "header";
export interface CoworkerSecret {
  name: string;
  origin: string;
  scheme: string;
  header: string | null;
  createdAt: number;
}
export interface CoworkerApproval {
  id: string;
  tool: string;
  summary: string;
  class: string;
  taskId: string | null;
  createdAt: number;
  remindedAt: number | null;
  status: string;
}
export interface CoworkerOpenItem {
  id: string;
  title: string;
  note: string;
  sourceUrl: string | null;
  checkAfter: number | null;
  status: string;
  createdAt: number;
  updatedAt: number;
  fromOutside: boolean;
}
export interface CoworkerRoutine {
  id: string;
  name: string;
  prompt: string;
  cron: string | null;
  at: string | null;
  watch: unknown;
  enabled: boolean;
  lastRun: { at: number; outcome: string; note: string } | null;
  nextRun: number | null;
}
export interface NewRoutine {
  name: string;
  prompt: string;
  cron?: string;
  at?: string;
  watch?: { url: string };
}
export interface CoworkerActivity {
  seq: number;
  at: number;
  kind: string;
  title: string;
  detail: string | null;
  taskId: string | null;
  approvalId: string | null;
  needsYou: boolean;
  from: string | null;
}
export interface CoworkerActivityPage {
  items: CoworkerActivity[];
  next: number | null;
}
// A start of a coworker's task on this computer settled.
export interface CoworkerTaskChangedEvent {
  taskId: string;
  started: boolean;
  error: string | null;
}

const on = (project: string, id: string) => ({ project, id });

export const coworkers = {
  available: (project: string) => invoke<boolean>("coworkers_available", { project }),
  list: (project: string) => invoke<Coworker[]>("coworker_list", { project }),
  create: (project: string, name: string, job: string) => invoke<Coworker>("coworker_create", { project, name, job }),
  update: (project: string, id: string, patch: CoworkerPatch) =>
    invoke<Coworker>("coworker_update", { ...on(project, id), patch }),
  remove: (project: string, id: string) => invoke<null>("coworker_delete", on(project, id)),
  send: (project: string, id: string, text: string) => invoke<unknown>("coworker_send", { ...on(project, id), text }),
  tasks: (project: string, id: string) => invoke<CoworkerTask[]>("coworker_tasks", on(project, id)),
  startTask: (project: string, id: string, taskId: string) =>
    invoke<null>("coworker_start_task", { ...on(project, id), taskId }),
  setModel: (project: string, id: string, provider: string, modelId: string) =>
    invoke<Coworker>("coworker_set_model", { ...on(project, id), provider, modelId }),
  lendConsents: () => invoke<string[]>("coworker_lend_consents"),
  setLendConsent: (id: string, lend: boolean) => invoke<null>("coworker_set_lend_consent", { id, lend }),
  handoff: (project: string, id: string) => invoke<CoworkerHandoff | null>("coworker_handoff", on(project, id)),
  handoffDone: (project: string, id: string, teach: boolean, keepSignIn: boolean) =>
    invoke<null>("coworker_handoff_done", { ...on(project, id), teach, keepSignIn }),
  webhookToken: (project: string, id: string) => invoke<string>("coworker_webhook_token", on(project, id)),
  clearOutside: (project: string, id: string) => invoke<null>("coworker_clear_outside", on(project, id)),
  secrets: (project: string, id: string) => invoke<CoworkerSecret[]>("coworker_secrets", on(project, id)),
  putSecret: (project: string, id: string, name: string, origin: string, scheme: SecretScheme, header: string | null, value: string) =>
    invoke<CoworkerSecret>("coworker_secret_put", { ...on(project, id), name, origin, scheme, header, value }),
  deleteSecret: (project: string, id: string, name: string) =>
    invoke<null>("coworker_secret_delete", { ...on(project, id), name }),
  approvals: (project: string, id: string) => invoke<CoworkerApproval[]>("coworker_approvals", on(project, id)),
  approve: (project: string, id: string, approvalId: string, allow: boolean) =>
    invoke<CoworkerApproval>("coworker_approve", { ...on(project, id), approvalId, allow }),
  openItems: (project: string, id: string) => invoke<CoworkerOpenItem[]>("coworker_open_items", on(project, id)),
  setOpenItem: (project: string, id: string, itemId: string, resolved: boolean) =>
    invoke<CoworkerOpenItem>("coworker_open_item_set", { ...on(project, id), itemId, resolved }),
  routines: (project: string, id: string) => invoke<CoworkerRoutine[]>("coworker_routines", on(project, id)),
  createRoutine: (project: string, id: string, routine: NewRoutine) =>
    invoke<CoworkerRoutine>("coworker_routine_create", { ...on(project, id), routine }),
  updateRoutine: (project: string, id: string, routineId: string, patch: Partial<NewRoutine & { enabled: boolean }>) =>
    invoke<CoworkerRoutine>("coworker_routine_update", { ...on(project, id), routineId, patch }),
  deleteRoutine: (project: string, id: string, routineId: string) =>
    invoke<null>("coworker_routine_delete", { ...on(project, id), routineId }),
  runRoutine: (project: string, id: string, routineId: string) =>
    invoke<null>("coworker_routine_run", { ...on(project, id), routineId }),
  activity: (project: string, id: string, after: number) =>
    invoke<CoworkerActivityPage>("coworker_activity", { ...on(project, id), after }),
};

export const coworkerEvents = {
  taskChanged: (callback: (event: CoworkerTaskChangedEvent) => void): Promise<Unlisten> =>
    subscribe<CoworkerTaskChangedEvent>("coworker_task_changed", callback),
};
