// The back end's error object, the value of a rejected command when the command's own work failed.
// Rejections from the shell itself (an unknown command, a missing or unreadable argument) are plain
// strings instead.
import { type Decoder, integer, omittable, record, string } from "./decode";

export interface BackendCommandError {
  code: string;
  message: string;
  field?: string;
  sql_code?: string;
  position?: number;
}

export const decodeBackendCommandError: Decoder<BackendCommandError> = record({
  code: string,
  message: string,
  field: omittable(string),
  sql_code: omittable(string),
  position: omittable(integer(0)),
});

/** The text to show for any rejection value: the object's message, or the shell's own string. */
export function rejectionMessage(rejection: unknown): string {
  if (typeof rejection === "string") return rejection;
  if (typeof rejection === "object" && rejection !== null && typeof (rejection as { message?: unknown }).message === "string")
    return (rejection as { message: string }).message;
  return String(rejection);
}
