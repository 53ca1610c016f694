// The "judge" tool of a fan-out reader: typed questions about what the reader holds, answered
// by the host's classifier through the workflow "judge" operation.

import { workflowRequest } from "./workflow-runtime.mjs";

export const MAX_QUESTIONS = 8;
export const MAX_STATE_CHARS = 64_000;
const UNCALIBRATED = "Answered by a stand-in model, without calibrated probabilities; read the values as yes/no and picks, not as odds.";
const NO_CLASSIFIER = "Not answered: no classifier is configured for this project. Report what you read on your own judgement.";
/**
 * The problem with a judge request, or undefined when it may be asked. Only the state and the
 * number of questions are checked here; each question's shape is the host's to check, with its
 * own sentences, so that both sides never disagree on what may be asked.
 */
export function checkJudgeRequest(params) {
  if (!params || params.state === undefined || params.state === null) return "judge needs a state to ask about";
  const stateText = JSON.stringify(params.state);
  if (stateText.length > MAX_STATE_CHARS) return `the state is ${stateText.length} characters as JSON; judge takes at most ${MAX_STATE_CHARS}`;
  const questions = params.questions;
  if (!questions || typeof questions !== "object" || Array.isArray(questions)) return "judge needs questions keyed by id";
  const count = Object.keys(questions).length;
  if (count === 0) return "judge needs at least one question";
  if (count > MAX_QUESTIONS) return `judge takes at most ${MAX_QUESTIONS} questions per call`;
  return undefined;
}

function result(text, structured) {
  return { content: [{ type: "text", text }], details: structured, structuredContent: structured };
}

/** Asks the reader's questions; `branch` and `runId` say which reader asks. */
export async function askJudge(state, ctx, params, { branch, runId, signal } = {}) {
  const problem = checkJudgeRequest(params);
  if (problem !== undefined) return result(`Not asked: ${problem}.`, { answers: null, calibrated: null, reason: problem });
  let reply;
  try {
    const fields = { op: "judge", set: "reader_judge", state: params.state, questions: params.questions, branch: branch ?? "" };
    if (runId) fields.runId = runId;
    reply = await workflowRequest(state.channel, ctx, fields, { signal });
  } catch (error) {
    const reason = String(error?.message ?? error);
    return result(`Not answered: ${reason}`, { answers: null, calibrated: null, reason });
  }
  if (!reply || reply.answers === null || reply.answers === undefined) {
    return result(NO_CLASSIFIER, { answers: null, calibrated: null, reason: "no classifier" });
  }
  const text = JSON.stringify(reply.answers, null, 2);
  const calibrated = reply.calibrated === false ? false : reply.calibrated === true ? true : null;
  return result(calibrated === false ? `${UNCALIBRATED}\n\n${text}` : text, { answers: reply.answers, calibrated });
}

export function registerJudgeTool(pi, state, reader = {}) {
  pi.registerTool({
    name: "judge",
    label: "Judge",
    description: "Ask the host's classifier up to 8 typed questions keyed by short ids (noul: yes or no; choice: one of 2 to 8 criteria keyed by label; score: a level among 2 to 6 criteria listed lowest first) about a state you hold (at most 64,000 characters as JSON).",
    parameters: {
      type: "object",
      properties: {
        state: {},
        questions: { type: "object" },
      },
      required: ["state", "questions"],
    },
    async execute(_id, params, signal, _update, ctx) {
      const host = reader.hostContext?.() ?? ctx;
      return askJudge(state, host, params, { branch: reader.branch, runId: reader.runId, signal });
    },
  });
}
