// Joins class lists, dropping empty entries and resolving conflicting utility classes so that the
// later class wins.
import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";

export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

export { cva, type VariantProps } from "class-variance-authority";
