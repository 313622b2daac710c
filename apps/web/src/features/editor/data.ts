// What the editor's blocks read and write outside the document: other objects and their
// bodies, property rows, tasks, people and the attachment cache. One interface, so every
// block view asks the same way; the page's is the engine through the bridge.
import { invoke, type ObjectView, type PropertyView, type Task } from "../../bridge";
import type { DocNode } from "../../model/document";

export interface Person {
  id: string;
  label: string;
}

export interface EditorData {
  objects(ids: string[]): Promise<ObjectView[]>;
  body(objectId: string): Promise<DocNode | null>;
  workspaceObjects(workspaceId: string): Promise<ObjectView[]>;
  properties(objectIds: string[]): Promise<PropertyView[]>;
  people(workspaceId: string): Promise<Person[]>;
  task(id: string): Promise<Task | null>;
  tasks(workspaceId: string): Promise<Task[]>;
  createTask(workspaceId: string, title: string, parentId: string | null): Promise<Task>;
  setTaskTitle(id: string, title: string): Promise<Task | null>;
  setTaskStatus(id: string, status: string): Promise<Task | null>;
  setTaskDueDate(id: string, dueDate: string | null): Promise<Task | null>;
  createObject(workspaceId: string, type: string, title: string, parentId: string | null): Promise<ObjectView>;
  putAttachment(url: string, base64: string, contentType: string, workspaceId: string | null, kind: string): Promise<void>;
  getAttachment(url: string): Promise<{ contentType: string; base64: string } | null>;
}

/** Reads of one object's record shared by every block of a page (a page may hold many cards of one object). */
function batched(load: (ids: string[]) => Promise<ObjectView[]>) {
  let pending: { ids: Set<string>; done: Promise<Map<string, ObjectView>> } | null = null;
  return (ids: string[]): Promise<ObjectView[]> => {
    if (!pending) {
      const set = new Set<string>();
      const done = new Promise<Map<string, ObjectView>>((resolve) => {
        queueMicrotask(() => {
          pending = null;
          load([...set])
            .then((rows) => resolve(new Map(rows.map((r) => [r.id, r]))))
            .catch(() => resolve(new Map()));
        });
      });
      pending = { ids: set, done };
    }
    ids.forEach((id) => pending!.ids.add(id));
    return pending.done.then((map) => ids.map((id) => map.get(id)).filter((o): o is ObjectView => o !== undefined));
  };
}

export function bridgeData(): EditorData {
  const workspaceLists = new Map<string, { at: number; rows: Promise<ObjectView[]> }>();
  return {
    objects: batched((ids) => (ids.length === 0 ? Promise.resolve([]) : invoke("getObjectsByIds", { ids }))),
    body: async (objectId) => {
      const doc = (await invoke("loadContent", { objectId })) as DocNode | null;
      return doc && typeof doc === "object" && doc.type === "doc" ? doc : null;
    },
    workspaceObjects: (workspaceId) => {
      // Several live queries on one page read the list once; a change re-reads it after a while.
      const cached = workspaceLists.get(workspaceId);
      if (cached && Date.now() - cached.at < 2_000) return cached.rows;
      const rows = invoke("listObjects", { workspaceId });
      workspaceLists.set(workspaceId, { at: Date.now(), rows });
      return rows;
    },
    properties: (objectIds) => (objectIds.length === 0 ? Promise.resolve([]) : invoke("getProperties", { objectIds })),
    people: async (workspaceId) => {
      // Only a shared (cloud) workspace has members; elsewhere nobody is mentionable.
      try {
        const members = await invoke("getWorkspaceMembers", { workspaceId });
        return members.map((m) => ({ id: m.userId, label: m.name || m.email }));
      } catch {
        return [];
      }
    },
    task: (id) => invoke("getTask", { id }),
    tasks: (workspaceId) => invoke("listTasks", { workspaceId }),
    createTask: (workspaceId, title, parentId) => invoke("createTask", { workspaceId, title, status: "Todo", parentId }),
    setTaskTitle: (id, title) => invoke("updateTaskTitle", { id, title }),
    setTaskStatus: (id, status) => invoke("setTaskStatus", { id, status }),
    setTaskDueDate: (id, dueDate) => invoke("setTaskDueDate", { id, dueDate }),
    createObject: (workspaceId, type, title, parentId) => invoke("createObject", { workspaceId, type, title, parentId }),
    putAttachment: async (url, base64, contentType, workspaceId, kind) => {
      await invoke("putCachedAttachment", { url, base64, contentType, workspaceId, kind, pinned: true });
    },
    getAttachment: (url) => invoke("getCachedAttachment", { url }),
  };
}
